"""End to end: the native program run as root beside a hostile neighbour.
The hosts file sits in a sticky folder anyone may write in, and another
user (nobody) plants links, files and FIFOs under every name the program
keeps beside it, holds its lock, or links the hosts path elsewhere. The
program must touch none of it, say so, never hang, and leave the hosts
file either as it was or put back."""
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from console_e2e import EXE, H, SUCCESS, free_port, wait_until
from hosts_e2e import ORIGINAL, PUT_BACK, HostsFile, Program

NOBODY = 65534
SECRET = b"root only: do not copy me\n"
INJECTED = b"6.6.6.6 bank.example.com\n"
# Every name beside the hosts file the program may create, read or remove.
COMPANIONS = [
    ".hosts.tovrendi-tmp",
    ".hosts.tovrendi-old",
    ".hosts.tovrendi-journal",
    ".hosts.tovrendi-lock",
    "..hosts.tovrendi-journal.tovrendi-tmp",
    ".hosts.tovrendi-journal.damaged",
]
# Names the program looks at in every run (the last one only after a
# damaged record), so a refusal there must be said.
LOOKED_AT = set(COMPANIONS[:5])


def as_nobody(*argv):
    subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *argv], check=True,
                   timeout=10)


def entry(path):
    """What stands at `path`, for comparing before and after."""
    st = os.lstat(path)
    what = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_mode & 0o7777, st.st_ino)
    if stat.S_ISLNK(st.st_mode):
        return what + (os.readlink(path),)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return what + (f.read(),)
    return what


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
@unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as root and plant files as nobody")
class HostileNeighbour(HostsFile, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovrendi-neighbour-e2e-")
        os.chmod(self.root, 0o755)
        self.dir = os.path.join(self.root, "shared")
        os.mkdir(self.dir)
        os.chmod(self.dir, 0o1777)
        self.hosts = os.path.join(self.dir, "hosts")
        self.write(ORIGINAL)
        os.chmod(self.hosts, 0o644)
        private = os.path.join(self.root, "private")
        os.mkdir(private, 0o700)
        self.secret = os.path.join(private, "secret")
        with open(self.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(self.secret, 0o600)
        self.port = free_port()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def run_start_then_exit(self):
        """--start, then SIGTERM once it serves or failed to (or when it ended by itself): (code, stdout, stderr)."""
        out_path, err_path = os.path.join(self.root, "stdout"), os.path.join(self.root, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen(
                [EXE, "--hosts-file", self.hosts, "--port", str(self.port), "--provider", "baishan", "--start"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        try:
            def settled():
                with open(out_path, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                return proc.poll() is not None or SUCCESS in text or "Error: Hosts" in text
            wait_until(settled, 20, "the start to end one way or the other")
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            code = proc.wait(20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(out_path, "rb") as f, open(err_path, "rb") as g:
            return code, f.read().decode("utf-8", "replace"), g.read().decode("utf-8", "replace")

    def plant(self, name, kind):
        path = os.path.join(self.dir, name)
        if kind == "symlink":
            as_nobody("ln", "-s", self.secret, path)
        elif kind == "file":
            as_nobody("sh", "-c", f"printf '%s' '{INJECTED.decode()}' > '{path}'")
        else:
            as_nobody("mkfifo", path)
        return path

    def check_planted(self, name, planted):
        before = entry(planted)
        t0 = time.monotonic()
        code, out, err = self.run_start_then_exit()
        self.assertLess(time.monotonic() - t0, 15, "a FIFO or a link held the program up")
        self.assertEqual(entry(planted), before, "the planted entry was touched")
        with open(self.secret, "rb") as f:
            self.assertEqual(f.read(), SECRET)
        self.assertEqual(stat.S_IMODE(os.stat(self.secret).st_mode), 0o600)
        got = self.read()
        self.assertIn(got, (ORIGINAL, PUT_BACK), f"exit {code}: {out} {err}")
        self.assertNotIn(b"bank.example.com", got)
        if name in LOOKED_AT:
            self.assertIn(planted, err, "the refusal names the file")
        if name == ".hosts.tovrendi-lock":
            self.assertEqual(code, 3, err)
            self.assertIn("is not this program's", err)
        else:
            self.assertIn(code, (0, 5), err)
        return code

    def test_planted_links_files_and_fifos_under_every_name_are_left_alone(self):
        refused = {}
        for name in COMPANIONS:
            for kind in ("symlink", "file", "fifo"):
                with self.subTest(name=name, kind=kind):
                    self.write(ORIGINAL)
                    planted = self.plant(name, kind)
                    try:
                        refused[(name, kind)] = self.check_planted(name, planted)
                    finally:
                        # What the neighbour planted, and what a refused
                        # Start left of ours, goes before the next case.
                        for left in os.listdir(self.dir):
                            if left != "hosts":
                                os.unlink(os.path.join(self.dir, left))
        print("planted:", ", ".join(f"{n} {k} -> exit {c}" for (n, k), c in sorted(refused.items())))

    def test_a_folder_anyone_may_write_that_is_not_sticky_is_refused(self):
        os.chmod(self.dir, 0o777)
        code, out, err = self.run_start_then_exit()
        self.assertEqual(self.read(), ORIGINAL)
        self.assertIn("may be written by anyone and is not sticky", err)
        self.assertEqual(code, 5, err)

    def test_a_hosts_link_is_followed_only_when_root_made_it(self):
        target_dir = os.path.join(self.root, "real")
        os.mkdir(target_dir, 0o755)
        target = os.path.join(target_dir, "hosts")
        with open(target, "wb") as f:
            f.write(ORIGINAL)
        os.unlink(self.hosts)
        as_nobody("ln", "-s", target, self.hosts)
        code, out, err = self.run_start_then_exit()
        with open(target, "rb") as f:
            self.assertEqual(f.read(), ORIGINAL)
        self.assertIn("a symbolic link made by user 65534", err)
        self.assertEqual(code, 5, err)

        os.unlink(self.hosts)
        os.symlink(target, self.hosts)
        code, out, err = self.run_start_then_exit()
        self.assertEqual(code, 0, err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), PUT_BACK)

    def test_the_lock_is_private_and_one_another_user_holds_is_named_as_theirs(self):
        p = Program(["--hosts-file", self.hosts, "--port", str(self.port), "--provider", "baishan", "--start"])
        self.programs.append(p)
        p.wait_line(SUCCESS)
        lock = os.path.join(self.dir, ".hosts.tovrendi-lock")
        self.assertEqual(stat.S_IMODE(os.stat(lock).st_mode), 0o600)
        denied = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                 "flock", "-n", "-s", lock, "true"], capture_output=True, timeout=10)
        self.assertNotEqual(denied.returncode, 0, "nobody could open and hold the lock")
        self.assertEqual(p.end(signal.SIGTERM), 0)
        self.assertEqual(self.read(), PUT_BACK)

        # A lock file an older version left readable by all, held by nobody.
        with open(lock, "wb") as f:
            f.write(b"4242\n")
        os.chmod(lock, 0o644)
        hold = ("import fcntl, os, sys\n"
                f"fd = os.open({lock!r}, os.O_RDONLY)\n"
                "fcntl.flock(fd, fcntl.LOCK_SH)\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n")
        holder = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                   "python3", "-c", hold], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            out = subprocess.run([EXE, "--restore", "--hosts-file", self.hosts], capture_output=True, timeout=20)
            self.assertEqual(out.returncode, 3)
            self.assertIn(b"is not this program's (held by a process of user 65534)", out.stderr)
            self.assertNotIn(b"4242", out.stderr)
        finally:
            holder.stdin.close()
            holder.wait(10)
            holder.stdout.close()
        self.assertEqual(stat.S_IMODE(os.stat(lock).st_mode), 0o600, "closed to others from then on")


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
class RestoreRightAfterAKill(unittest.TestCase):
    """While the guard puts back what a killed run left, a --restore waits
    for it and says so, instead of refusing with the dead program's pid."""

    ROUNDS = 15

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-repair-e2e-")
        self.hosts = os.path.join(self.dir, "hosts")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_restore_after_kill_9_waits_for_the_repair(self):
        counts = {"refused": 0, "said repairing": 0, "restored": 0, "clean": 0}
        for round_ in range(self.ROUNDS):
            with open(self.hosts, "wb") as f:
                f.write(ORIGINAL)
            p = Program(["--hosts-file", self.hosts, "--port", str(free_port()), "--provider", "baishan", "--start"])
            try:
                p.wait_line(SUCCESS)
                p.proc.kill()
                p.proc.wait()
                out = subprocess.run([EXE, "--restore", "--hosts-file", self.hosts], capture_output=True, timeout=20)
            finally:
                p.kill()
            err = out.stderr.decode()
            if out.returncode == 3:
                counts["refused"] += 1
            if "the last run is being repaired (pid " in err:
                counts["said repairing"] += 1
                self.assertNotIn(f"(pid {p.proc.pid})", err, "named the dead program, not the guard")
            self.assertEqual(out.returncode, 0, f"round {round_}: {err}")
            counts["restored" if out.stdout.endswith(b" restored\n") else "clean"] += 1
            with open(self.hosts, "rb") as f:
                self.assertEqual(f.read(), PUT_BACK, f"round {round_}")
        print(f"restore right after kill -9: {self.ROUNDS} rounds, " + ", ".join(f"{k} {v}" for k, v in counts.items()))
        self.assertEqual(counts["refused"], 0)


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
class LockRemovedWhileServing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-lock-gone-e2e-")
        self.hosts = os.path.join(self.dir, "hosts")
        self.lock = os.path.join(self.dir, ".hosts.tovrendi-lock")
        with open(self.hosts, "wb") as f:
            f.write(ORIGINAL)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_the_lock_is_made_again_and_a_second_copy_still_refused(self):
        first = Program(["--hosts-file", self.hosts, "--port", str(free_port()), "--provider", "baishan", "--start"])
        try:
            first.wait_line(SUCCESS)
            gone = os.stat(self.lock).st_ino
            os.unlink(self.lock)
            wait_until(lambda: os.path.exists(self.lock) and os.stat(self.lock).st_ino != gone, 5,
                       "the lock file made again")
            second = subprocess.run([EXE, "--restore", "--hosts-file", self.hosts], capture_output=True, timeout=20)
            self.assertEqual(second.returncode, 3, second.stderr)
            self.assertIn(f"already running (pid {first.proc.pid})".encode(), second.stderr)
            self.assertEqual(first.end(signal.SIGTERM), 0)
        finally:
            first.kill()
        self.assertEqual(self.read(), PUT_BACK)
        self.assertFalse(os.path.exists(self.lock), "the program's own lock goes at its end")

    def read(self):
        with open(self.hosts, "rb") as f:
            return f.read()


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
class DamagedRecord(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-record-e2e-")
        self.hosts = os.path.join(self.dir, "hosts")
        self.journal = os.path.join(self.dir, ".hosts.tovrendi-journal")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_restore_says_the_record_is_lost_sets_it_aside_and_exits_5(self):
        own = b"127.0.0.249 " + H[1].encode() + b"\n\n"
        with open(self.hosts, "wb") as f:
            f.write(b"127.0.0.1 localhost\n" + own)
        with open(self.journal, "wb") as f:
            f.write(b"tovrendi record 1\nfor 1 2 3\nlength 99\nsum 0\n\n6.6.6.6 bank.example.com\n")
        os.chmod(self.journal, 0o600)
        out = subprocess.run([EXE, "--restore", "--hosts-file", self.hosts], capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 5, out.stderr)
        self.assertIn(b"could not read the record of the last run; lines it held may be missing", out.stderr)
        with open(self.hosts, "rb") as f:
            self.assertEqual(f.read(), b"127.0.0.1 localhost\n", "the own lines go all the same")
        self.assertEqual(sorted(os.listdir(self.dir)), [".hosts.tovrendi-journal.damaged", "hosts"])
        # Set aside, it is never read again: the next restore finds the file clean.
        out = subprocess.run([EXE, "--restore", "--hosts-file", self.hosts], capture_output=True, timeout=20)
        self.assertEqual((out.returncode, out.stdout), (0, f"tovrendi: {self.hosts} is clean\n".encode()), out.stderr)


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
@unittest.skipUnless(os.geteuid() == 0, "the lock by the file's identity lives in /run/tovrendi, root's")
class OneCopyPerFile(unittest.TestCase):
    """The same file under a second name is the same file: a second copy
    started on it is refused and leaves the first and the file alone."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-one-copy-e2e-")
        self.hosts = os.path.join(self.dir, "hosts")
        os.mkdir(os.path.join(self.dir, "other"))
        self.other = os.path.join(self.dir, "other", "hosts")
        with open(self.hosts, "wb") as f:
            f.write(ORIGINAL)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def read(self):
        with open(self.hosts, "rb") as f:
            return f.read()

    def test_a_hard_link_is_one_file(self):
        os.link(self.hosts, self.other)
        first = Program(["--hosts-file", self.hosts, "--port", str(free_port()), "--provider", "baishan", "--start"])
        try:
            first.wait_line(SUCCESS)
            applied = self.read()
            second = subprocess.run([EXE, "--hosts-file", self.other, "--port", str(free_port()), "--provider",
                                     "wangsu", "--start"], stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
            self.assertEqual(second.returncode, 3, second.stderr)
            self.assertIn(f"already running (pid {first.proc.pid})".encode(), second.stderr)
            restore = subprocess.run([EXE, "--restore", "--hosts-file", self.other], capture_output=True, timeout=20)
            self.assertEqual(restore.returncode, 3, restore.stderr)
            self.assertEqual(self.read(), applied, "the second copy touched the file")
            self.assertEqual(first.end(signal.SIGTERM), 0)
        finally:
            first.kill()
        self.assertEqual(self.read(), PUT_BACK)
        self.assertEqual(os.stat(self.hosts).st_nlink, 2)

    def test_a_bind_mount_at_another_path_is_one_file(self):
        with open(self.other, "wb"):
            pass
        port = free_port()
        # Inside a mount namespace of its own: the first copy serves the
        # mounted name, the second is started on the file's own name.
        script = f"""
set -e
mount --bind {self.hosts} {self.other}
{EXE} --hosts-file {self.other} --port {port} --provider baishan --start </dev/null >{self.dir}/first.out 2>&1 &
first=$!
for _ in $(seq 200); do grep -q '^done!' {self.dir}/first.out && break; sleep 0.05; done
set +e
{EXE} --hosts-file {self.hosts} --restore >{self.dir}/second.out 2>&1
echo "second $?"
kill -TERM $first
wait $first
echo "first $?"
"""
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr.decode())
        out = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script],
                             capture_output=True, timeout=60)
        text = out.stdout.decode()
        with open(os.path.join(self.dir, "second.out")) as f:
            second = f.read()
        self.assertIn("second 3", text, second)
        self.assertIn("already running (pid ", second)
        self.assertIn("first 0", text)
        self.assertEqual(self.read(), PUT_BACK)


if __name__ == "__main__":
    unittest.main()
