"""End to end: the hosts file comes back as it was, whatever ends the native
program: kill -9 at any moment, program and guard killed together, signals
meant for its terminal, a second copy, and an exit without Start."""
import os
import random
import signal
import subprocess
import time
import unittest

from console_e2e import EXE, H, Program, curl, free_port, wait_until, redirect, SUCCESS
from switch_checks import read_answer  # one answer, whole: its head, then as many bytes as it says
import tempfile
import shutil

# baishan redirects H2 H3 H1 H7 H9 H8 H10 and downloads from H6.
BAISHAN = [2, 3, 1, 7, 9, 8, 10]
ORIGINAL = (
    b"127.0.0.1 localhost\n"
    b"1.2.3.4 " + H[5].encode() + b"\n"
    b"5.6.7.8 " + H[1].encode() + b" # my pinned node\n"
    b"# \xe4\xb8\x8b\xe8\xbd\xbd\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8 " + H[6].encode() + b"\n"
    b"::1 ip6-localhost\n"
)
# What Exit writes: the file as it was, byte for byte.
PUT_BACK = ORIGINAL
KEPT = (b"127.0.0.1 localhost\n1.2.3.4 " + H[5].encode() + b"\n::1 ip6-localhost\n")
# The program's lines take the file's own break (LF here).
APPLIED = KEPT + b"".join(b"127.0.0.249 " + H[n - 1].encode() + b"\n\n" for n in BAISHAN)
REPAIRED = "Tips: 上次未正常退出,已恢复hosts文件"
TIP = "Tips: 重定向仅在Steam下载区设置为China(不含香港)时生效"
ALREADY_RUNNING = 3


def split_lines(data):
    """Each line's text and its own break (CR LF, LF, a lone CR, or none)."""
    out, at = [], 0
    while at < len(data):
        end = at
        while end < len(data) and data[end] not in b"\r\n":
            end += 1
        brk = data[end:end + 2] if data[end:end + 2] == b"\r\n" else data[end:end + 1]
        out.append((data[at:end], brk))
        at = end + len(brk)
    return out


def is_leftover(text):
    for h in H:
        own = b"127.0.0.249 " + h.encode()
        if text.startswith(own) and text[len(own):].strip(b" \t") == b"":
            return True
    return False


def put_back_model(original):
    """What the file must be after any ending: the original without the
    leftovers of an earlier run (each with the empty line after it)."""
    if not original:
        return b"127.0.0.1 localhost"
    out, after_leftover = b"", False
    for text, brk in split_lines(original):
        leftover = is_leftover(text)
        if not leftover and not (after_leftover and text == b""):
            out += text + brk
        after_leftover = leftover
    return out


def random_hosts_file(rng):
    h = rng.choice(H).encode()
    pool = [b"127.0.0.1 localhost", b"::1     localhost ip6-localhost", b"1.2.3.4 " + h, b"# " + h + b" was slow",
            b"5.6.7.8 " + h + b" # pinned", b"9.9.9.9 x." + h, b"127.0.0.249 " + h, b"", b"", b"  \t",
            "# Steam 下载".encode(), b"# \xb5\xd8\xd6\xb7", b"10.0.0.1 nul\0here", b"10.0.0.2 trailing  "]
    lines = rng.randrange(1, 12)
    out = b""
    for i in range(lines):
        out += rng.choice(pool)
        if i + 1 < lines or rng.random() < 0.5:
            out += rng.choice([b"\r\n", b"\n", b"\r", b"\r\r\n"])
    return out


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


class HostsFile:
    """For a test that works on the hosts file at self.hosts."""

    def write(self, data):
        with open(self.hosts, "wb") as f:
            f.write(data)

    def read(self):
        with open(self.hosts, "rb") as f:
            return f.read()


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
class HostsPromise(HostsFile, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-hosts-e2e-")
        self.hosts = os.path.join(self.dir, "hosts")
        self.write(ORIGINAL)
        self.port = free_port()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()
        self.wait_unlocked()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args):
        p = Program(["--hosts-file", self.hosts, "--port", str(self.port)] + list(args))
        self.programs.append(p)
        return p

    def restore(self):
        return subprocess.run([EXE, "--restore", "--hosts-file", self.hosts], capture_output=True, timeout=20)

    def wait_unlocked(self, timeout=10.0):
        """Until no copy and no guard holds the file (a lock probe, not a restore)."""
        import fcntl

        lock = os.path.join(self.dir, ".hosts.tovrendi-lock")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                fd = os.open(lock, os.O_RDWR)
            except FileNotFoundError:
                return
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                time.sleep(0.02)
            finally:
                os.close(fd)
        raise AssertionError("the hosts file stayed locked")

    def wait_bytes(self, want, timeout):
        t0 = time.monotonic()
        wait_until(lambda: self.read() == want, timeout, "the put-back bytes")
        return time.monotonic() - t0

    def test_kill_9_while_serving_the_guard_puts_the_file_back_within_2_s(self):
        p = self.start("--provider", "baishan", "--start")
        p.wait_line(SUCCESS)
        self.assertEqual(self.read(), APPLIED)
        self.assertEqual(curl(self.port, H[1], "/depot/1/chunk/a"), redirect(H[5], "/depot/1/chunk/a"))
        p.proc.kill()
        # The README promises the guard puts the file back within two
        # seconds: this bound is that promise, not a guess at speed.
        took = self.wait_bytes(PUT_BACK, 2.0)
        print(f"timing: kill -9 -> repaired hosts file {took * 1000:.0f} ms")
        self.wait_unlocked()
        self.assertEqual(sorted(os.listdir(self.dir)), [".hosts.tovrendi-lock", "hosts"])

    def test_kill_9_at_random_moments_leaves_the_original_or_the_put_back_bytes(self):
        rng = random.Random(9)
        allowed = {ORIGINAL, APPLIED, PUT_BACK}
        for round_ in range(30):
            self.write(ORIGINAL)
            p = self.start("--provider", "baishan", "--start")
            deadline = time.monotonic() + rng.uniform(0.0, 2.0)
            while time.monotonic() < deadline:
                got = self.read()
                self.assertIn(got, allowed, f"round {round_}: a state that is no state")
                time.sleep(0.005)
            p.proc.kill()
            p.proc.wait()
            t0 = time.monotonic()
            while time.monotonic() - t0 < 2.0 and self.read() not in (ORIGINAL, PUT_BACK):
                self.assertIn(self.read(), allowed)
                time.sleep(0.01)
            self.assertIn(self.read(), (ORIGINAL, PUT_BACK), f"round {round_}")
            self.wait_unlocked()
            self.assertIn(self.read(), (ORIGINAL, PUT_BACK), f"round {round_}")
            self.assertFalse(os.path.exists(os.path.join(self.dir, ".hosts.tovrendi-journal")))

    def test_random_files_come_back_byte_for_byte_however_the_run_ends(self):
        # The real program on random files: ended by SIGTERM (the exit
        # sequence), by kill -9 (its guard), or killed with its guard (the
        # next --restore); each time the file is the plain model's bytes.
        rng = random.Random(15)
        for round_ in range(12):
            original = random_hosts_file(rng)
            radio = rng.choice(["ksyun", "baishan", "hicloud", "wangsu", "qcloud", "ali"])
            ending = ["exit", "guard", "restore"][round_ % 3]
            self.write(original)
            p = self.start("--provider", radio, "--start")
            p.wait_line(SUCCESS)
            want = put_back_model(original)
            what = f"round {round_} ({radio}, {ending}): {original!r}"
            if ending == "exit":
                self.assertEqual(p.end(signal.SIGTERM), 0, what)
            elif ending == "guard":
                p.proc.kill()
                p.proc.wait()
                wait_until(lambda: self.read() == want, 2.0, what)
            else:
                for guard in children_of(p.proc.pid):
                    os.kill(guard, signal.SIGKILL)
                p.proc.kill()
                p.proc.wait()
                self.wait_unlocked()
                self.assertEqual(self.restore().returncode, 0, what)
            self.wait_unlocked()
            self.assertEqual(self.read(), want, what)
            self.assertFalse(os.path.exists(os.path.join(self.dir, ".hosts.tovrendi-journal")), what)

    def test_program_and_guard_killed_together_the_next_start_repairs_and_says_so(self):
        p = self.start("--provider", "baishan", "--start")
        p.wait_line(SUCCESS)
        guards = children_of(p.proc.pid)
        self.assertEqual(len(guards), 1, "one guard")
        os.kill(guards[0], signal.SIGKILL)
        p.proc.kill()
        p.proc.wait()
        self.wait_unlocked()
        self.assertEqual(self.read(), APPLIED)
        self.assertTrue(os.path.exists(os.path.join(self.dir, ".hosts.tovrendi-journal")))

        again = self.start()
        _, repaired_at = again.wait_line(REPAIRED)
        _, tip_at = again.wait_line(TIP)
        self.assertLessEqual(repaired_at, tip_at, "the repair box comes before the tip")
        self.assertEqual(self.read(), PUT_BACK)
        self.assertEqual(again.end(signal.SIGTERM), 0)
        self.assertEqual(self.read(), PUT_BACK)

    def test_signals_to_the_terminal_group_do_not_reach_the_guard(self):
        p = self.start("--provider", "baishan", "--start")
        p.wait_line(SUCCESS)
        # Ctrl-C and a hang-up reach the whole group; the kill makes sure the
        # program itself cannot put the file back: only the guard can.
        os.killpg(p.proc.pid, signal.SIGHUP)
        os.killpg(p.proc.pid, signal.SIGINT)
        p.proc.kill()
        self.wait_bytes(PUT_BACK, 2.0)

    def test_a_second_copy_leaves_the_first_and_the_file_alone(self):
        first = self.start("--provider", "baishan", "--start")
        first.wait_line(SUCCESS)
        before = os.stat(self.hosts)
        second = subprocess.run(
            [EXE, "--hosts-file", self.hosts, "--port", str(free_port()), "--provider", "wangsu", "--start"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
        )
        self.assertEqual(second.returncode, ALREADY_RUNNING)
        self.assertEqual(
            second.stderr.decode(), f"tovrendi: already running (pid {first.proc.pid}) for {self.hosts}\n"
        )
        after = os.stat(self.hosts)
        self.assertEqual(self.read(), APPLIED)
        self.assertEqual((after.st_mtime_ns, after.st_ino), (before.st_mtime_ns, before.st_ino))
        self.assertEqual(curl(self.port, H[2], "/b"), redirect(H[5], "/b"))
        self.assertEqual(self.restore().returncode, ALREADY_RUNNING)
        self.assertEqual(first.end(signal.SIGTERM), 0)
        self.assertEqual(self.read(), PUT_BACK)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "a mount namespace needs root and unshare")
    def test_a_second_copy_through_a_bind_mount_made_after_start_is_refused(self):
        first = self.start("--provider", "baishan", "--start")
        first.wait_line(SUCCESS)
        # Start replaced the file: the mount shows the file as it is now,
        # whose identity the first copy's lock must have followed.
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        target = os.path.join(elsewhere, "hosts")
        open(target, "wb").close()
        script = 'mount --bind "$1" "$2" && exec "$3" --hosts-file "$2" --port "$4" --provider wangsu --start'
        second = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c", script, "second",
             self.hosts, target, EXE, str(free_port())],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
        )
        self.assertEqual(second.returncode, ALREADY_RUNNING, second.stderr.decode("utf-8", "replace"))
        self.assertIn(f"already running (pid {first.proc.pid})", second.stderr.decode())
        self.assertEqual(self.read(), APPLIED, "the first copy's lines kept")
        self.assertEqual(curl(self.port, H[2], "/b"), redirect(H[5], "/b"))
        self.assertEqual(first.end(signal.SIGTERM), 0)
        self.assertEqual(self.read(), PUT_BACK)

    def test_open_and_exit_without_start_touch_nothing(self):
        before = os.stat(self.hosts)
        p = self.start()
        p.wait_line(TIP)
        time.sleep(0.3)
        self.assertEqual(p.end(signal.SIGTERM), 0)
        after = os.stat(self.hosts)
        self.assertEqual(self.read(), ORIGINAL)
        self.assertEqual((after.st_mtime_ns, after.st_ino), (before.st_mtime_ns, before.st_ino))

    def test_exit_with_descriptors_exhausted_still_puts_the_file_back(self):
        limit = 1100
        p = Program(["--hosts-file", self.hosts, "--port", str(self.port), "--provider", "baishan", "--start"],
                    prefix=["prlimit", f"--nofile={limit}:{limit}", "--"])
        self.programs.append(p)
        p.wait_line(SUCCESS)
        import socket

        held = []
        try:
            for _ in range(limit + 50):  # more than the program can hold
                s = socket.socket()
                s.settimeout(5)
                s.connect(("127.0.0.249", self.port))
                held.append(s)
            time.sleep(0.5)
            self.assertEqual(p.end(signal.SIGTERM, timeout=30), 0, p.lines[-3:])
        finally:
            for s in held:
                s.close()
        self.assertEqual(self.read(), PUT_BACK)

    def test_a_lock_that_cannot_be_made_does_not_stop_the_program(self):
        # A user who may not write in the hosts file's folder (as with
        # /etc/hosts without sudo): no lock, but no other copy either.
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as nobody")
        os.chmod(self.dir, 0o755)
        os.chmod(self.hosts, 0o644)
        out = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", EXE, "--hosts-file", self.hosts,
             "--restore"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
        )
        self.assertEqual((out.returncode, out.stdout.decode()), (0, f"tovrendi: {self.hosts} is clean\n"),
                         out.stderr.decode())
        self.assertEqual(self.read(), ORIGINAL)

    def test_restore_puts_back_what_a_dead_run_left_and_then_finds_it_clean(self):
        self.write(KEPT + b"127.0.0.249 " + H[1].encode() + b"\r\n\r\n")
        out = self.restore()
        self.assertEqual((out.returncode, out.stdout.decode()), (0, f"tovrendi: {self.hosts} restored\n"))
        self.assertEqual(self.read(), KEPT)
        out = self.restore()
        self.assertEqual((out.returncode, out.stdout.decode()), (0, f"tovrendi: {self.hosts} is clean\n"))
        self.assertEqual(self.read(), KEPT)
        # An unwritable folder and file: the repair fails, and says so.
        if os.geteuid() == 0 and shutil.which("chattr"):
            self.write(KEPT + b"127.0.0.249 " + H[1].encode() + b"\r\n")
            if subprocess.run(["chattr", "+i", self.hosts], capture_output=True).returncode == 0:
                try:
                    out = self.restore()
                finally:
                    subprocess.run(["chattr", "-i", self.hosts])
                self.assertEqual(out.returncode, 5)
                self.assertIn(b"could not put", out.stderr)


if __name__ == "__main__":
    unittest.main()


# wangsu redirects H1 H4 H5 H6 H7 H9 H8 H10 and downloads from H2; H7 is
# redirected by both, so every answer for it is one provider's 301 or the
# other's.
WANGSU = [1, 4, 5, 6, 7, 9, 8, 10]
TARGETS = {"baishan": 6, "wangsu": 2}


def applied_for(numbers):
    """The model of Start with a provider on ORIGINAL: the lines naming one
    of its hosts out, its own lines (LF, as the file has) at the end."""
    hosts = [H[n - 1].encode() for n in numbers]
    kept = b"".join(t + b for t, b in split_lines(ORIGINAL) if not any(h in t for h in hosts))
    return kept + b"".join(b"127.0.0.249 " + h + b"\n\n" for h in hosts)


APPLIED_FOR = {"baishan": applied_for(BAISHAN), "wangsu": applied_for(WANGSU)}


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
class ProviderSwitch(HostsFile, unittest.TestCase):
    """POST /provider while serving: one careful edit from one provider's
    lines to the other's, the rule with it, and the original at the end."""

    setUp = HostsPromise.setUp
    tearDown = HostsPromise.tearDown
    start = HostsPromise.start
    wait_unlocked = HostsPromise.wait_unlocked
    wait_bytes = HostsPromise.wait_bytes

    def page_token(self):
        out = subprocess.run(["curl", "-s", "--max-time", "10", f"http://127.0.0.249:{self.port}/"],
                             capture_output=True, check=True).stdout
        marker = b'<meta name="race-token" content="'
        at = out.index(marker) + len(marker)
        return out[at:out.index(b'"', at)].decode()

    def post_provider(self, body, token, origin=None):
        origin = origin or f"http://127.0.0.249:{self.port}"
        args = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "20", "-X", "POST",
                "-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", body,
                "-H", "Origin: " + origin]
        if token is not None:
            args += ["-H", "X-Race-Token: " + token]
        out = subprocess.run(args + [f"http://127.0.0.249:{self.port}/provider"], capture_output=True,
                             check=True).stdout.decode()
        text, code = out.rsplit("\n", 1)
        return int(code), text

    def test_each_refusal_has_its_status_and_changes_nothing(self):
        p = self.start("--provider", "baishan", "--start")
        p.wait_line(SUCCESS)
        token = self.page_token()
        for body, tok, origin, want in [("radio=wangsu", None, None, 403),
                                        ("radio=wangsu", "0" * len(token), None, 403),
                                        ("radio=wangsu", token, "http://evil.example", 403),
                                        ("radio=nope", token, None, 400),
                                        ("provider=wangsu", token, None, 400)]:
            self.assertEqual(self.post_provider(body, tok, origin)[0], want, (body, origin))
            self.assertEqual(self.read(), APPLIED_FOR["baishan"])
        self.assertEqual(self.post_provider("radio=baishan", token), (200, '{"provider":"baishan"}'))
        self.assertEqual(self.read(), APPLIED_FOR["baishan"])

    def test_switches_under_load_answer_whole_and_exit_gives_the_original_back(self):
        import threading

        p = self.start("--provider", "baishan", "--start")
        p.wait_line(SUCCESS)
        token = self.page_token()
        path = "/depot/1/chunk/a"
        answers = {redirect(H[TARGETS[name] - 1], path) for name in TARGETS}
        request = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + H[6].encode() + b"\r\n\r\n"
        seen, bad, stop = {}, [], threading.Event()

        def client():
            import socket
            while not stop.is_set():
                with socket.create_connection(("127.0.0.249", self.port), timeout=10) as s:
                    for _ in range(20):
                        s.sendall(request)
                        got = read_answer(s)
                        if got in answers:
                            seen[got] = seen.get(got, 0) + 1
                        else:
                            bad.append(got)
                            return

        threads = [threading.Thread(target=client) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            for i in range(12):
                name = "wangsu" if i % 2 == 0 else "baishan"
                self.assertEqual(self.post_provider("radio=" + name, token), (200, '{"provider":"%s"}' % name))
                self.assertEqual(self.read(), APPLIED_FOR[name], f"switch {i} to {name}")
                # The rule moved with the file: the next answer is the new one's.
                self.assertEqual(curl(self.port, H[6], path), redirect(H[TARGETS[name] - 1], path))
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertEqual(bad[:1], [], "an answer that is neither provider's 301, whole")
        self.assertEqual(len(seen), 2, "both providers answered while the client ran")
        p.proc.terminate()
        self.assertEqual(p.proc.wait(20), 0)
        self.assertEqual(self.read(), ORIGINAL)
        self.assertFalse(os.path.exists(os.path.join(self.dir, ".hosts.tovrendi-journal")))

    def test_kill_9_during_switches_is_repaired_byte_for_byte(self):
        import threading

        rng = random.Random(31)
        allowed = {ORIGINAL, APPLIED_FOR["baishan"], APPLIED_FOR["wangsu"]}
        for round_ in range(12):
            self.write(ORIGINAL)
            p = self.start("--provider", "baishan", "--start")
            p.wait_line(SUCCESS)
            token = self.page_token()
            stop = threading.Event()

            def switcher():
                i = 0
                while not stop.is_set():
                    try:
                        self.post_provider("radio=" + ("wangsu" if i % 2 == 0 else "baishan"), token)
                    except subprocess.CalledProcessError:
                        return  # the program is gone
                    i += 1

            t = threading.Thread(target=switcher)
            t.start()
            deadline = time.monotonic() + rng.uniform(0.05, 1.5)
            while time.monotonic() < deadline:
                self.assertIn(self.read(), allowed, f"round {round_}: a state that is no state")
                time.sleep(0.003)
            p.proc.kill()
            p.proc.wait()
            stop.set()
            t.join(30)
            self.wait_bytes(PUT_BACK, 2.0)
            self.wait_unlocked()
            self.assertEqual(self.read(), PUT_BACK, f"round {round_}")
            self.assertFalse(os.path.exists(os.path.join(self.dir, ".hosts.tovrendi-journal")), f"round {round_}")
