"""End to end: the native tovrendi as a user runs it, on a scratch hosts file
and a free high port of 127.0.0.249 (never port 80, which the Windows
program's own end-to-end tests take)."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EXE = os.environ.get("TOVRENDI_EXE", "")

H = [
    "dl.steam.clngaa.com",
    "cdn-ws.content.steamchina.com",
    "cdn.mileweb.cs.steampowered.com.8686c.com",
    "st.dl.bscstorage.net",
    "st.dl.pinyuncloud.com",
    "st.dl.eccdnx.com",
    "steampipe.steamcontent.tnkjmec.com",
    "alibaba.cdn.steampipe.steamcontent.com",
    "cdn-qc.content.steamchina.com",
    "cdn-ali.content.steamchina.com",
]
WANGSU = [1, 4, 5, 6, 7, 9, 8, 10]
KSYUN = [2, 3, 4, 5, 6, 7, 9, 8, 10]

# Every kind of line break, an empty line, and a line that names no handled host.
ORIGINAL = b"127.0.0.1 localhost\n::1 localhost ip6-localhost\r\n\r\n# kept\r10.0.0.1 example.test\n"
# Exit gives the file back byte for byte.
PUT_BACK = ORIGINAL

# Runs the rest of its arguments with standard error on a pipe of its own
# that it relays, and with JOURNAL_STREAM naming that pipe when told to.
JOURNAL_SHIM = r"""
import os, subprocess, sys
r, w = os.pipe()
st = os.fstat(w)
env = dict(os.environ)
if sys.argv[1] == "1":
    env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
p = subprocess.Popen(sys.argv[2:], stderr=w, env=env)
os.close(w)
with os.fdopen(r, "rb") as f:
    for line in f:
        sys.stderr.buffer.write(line)
        sys.stderr.flush()
sys.exit(p.wait())
"""

SUCCESS = "done!: Tovrendi启动成功...."
def start_failed(port):
    return f"error!: Tovrendi启动失败....请检查是否被防火墙阻止了端口监听/本地{port}端口被占用"
ADDRESS = "127.0.0.249"


def applied(numbers):
    # Nothing here names a redirected host; the program's lines take the
    # file's first break (LF).
    return ORIGINAL + b"".join(b"127.0.0.249 " + H[n - 1].encode() + b"\n\n" for n in numbers)


def redirect(target, path):
    url = "http://" + target + path
    return (
        "HTTP/1.1 301 Moved Permanently\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        f"Location: {url}\r\n"
        "Server: Caddy\r\n"
        "Date: Sat, 15 Dec 2018 18:01:06 GMT\r\n"
        f"Content-Length: {32 + len(url)}\r\n"
        "\r\n"
        f'<a href={url}">Moved Permanently</a>.'
    ).encode()


def free_port():
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def curl(port, host, path):
    out = subprocess.run(
        ["curl", "-s", "-i", "--raw", "--max-time", "10", "-H", "Host: " + host, f"http://{ADDRESS}:{port}{path}"],
        capture_output=True,
        check=True,
    )
    return out.stdout


def exchange(port, request, expect_len):
    with socket.create_connection((ADDRESS, port), timeout=10) as s:
        s.sendall(request)
        got = b""
        while len(got) < expect_len:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


def wait_until(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Program:
    """tovrendi with standard input not a terminal; its output read as it comes."""

    def __init__(self, args, stdin=subprocess.DEVNULL, prefix=(), env=None):
        self.proc = subprocess.Popen(
            list(prefix) + [EXE] + args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, env=env,
        )
        self.lines = []
        self.line_times = []
        self.err_lines = []
        self.err_times = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, args=(self.proc.stdout, self.lines, self.line_times),
                                       daemon=True)
        self.reader.start()
        self.err_reader = threading.Thread(
            target=self._read, args=(self.proc.stderr, self.err_lines, self.err_times), daemon=True)
        self.err_reader.start()

    def _read(self, stream, lines, times):
        for raw in stream:
            with self.lock:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                times.append(time.monotonic())

    def wait_line(self, text, timeout=20.0, stderr=False):
        def seen():
            with self.lock:
                lines, times = (self.err_lines, self.err_times) if stderr else (self.lines, self.line_times)
                for line, t in zip(lines, times):
                    if text in line:
                        return (line, t)
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended ({self.proc.returncode}) before printing {text!r}: {self.lines}")
            return None

        return wait_until(seen, timeout, repr(text))

    def end(self, sig=signal.SIGTERM, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.err_reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if not f.closed:
                f.close()


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
class ConsoleE2E(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-e2e-")
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "wb") as f:
            f.write(ORIGINAL)
        self.port = free_port()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args, **kw):
        p = Program(list(args), **kw)
        self.programs.append(p)
        return p

    def hosts_bytes(self):
        with open(self.hosts, "rb") as f:
            return f.read()

    def test_flags_start_redirect_echo_and_sigterm_restores(self):
        p = self.start("--provider", "wangsu", "--start", "--hosts-file", self.hosts, "--port", str(self.port))
        p.wait_line(SUCCESS)
        self.assertEqual(self.hosts_bytes(), applied(WANGSU))

        path = "/depot/228988/chunk/0123abcd?x=1"
        self.assertEqual(curl(self.port, H[3], path), redirect(H[1], path))
        self.assertEqual(curl(self.port, "cache7-hkg1.steamserver.net", "/a"), redirect(H[1], "/a"))
        # H2 is wangsu's own host: not ours, so the chunk comes back as it went.
        request = f"GET /x HTTP/1.1\r\nHost: {H[1]}\r\n\r\n".encode()
        self.assertEqual(exchange(self.port, request, len(request)), request)

        self.assertEqual(p.end(signal.SIGTERM), 0)
        self.assertEqual(self.hosts_bytes(), PUT_BACK)
        # Output to a pipe, as a service has it: no frame, one line per
        # event, and the end counts the two redirects and the echo apart.
        self.assertEqual(p.lines, [
            "Tips: 重定向仅在Steam下载区设置为China(不含香港)时生效",
            f"started: wangsu → {H[1]} on {ADDRESS}:{self.port}, hosts {self.hosts}",
            f"hosts {self.hosts}: {len(WANGSU)} lines added",
            SUCCESS + " 若速度仍然过慢可搭配 [Quellix Hosts Editor] 修改对应的Steam下载CDN的hosts来改善速度",
            f"hosts {self.hosts}: {len(WANGSU)} lines taken out",
            "stopped: 2 redirected, 1 passed through",
        ])
        self.assertEqual(p.err_lines, [])

    def test_a_terminal_that_cannot_show_chinese_gets_pinyin_and_english(self):
        env = dict(os.environ, LC_ALL="C", LANG="C")
        p = self.start("--provider", "baishan", "--start", "--hosts-file", self.hosts, "--port", str(self.port), env=env)
        p.wait_line("done!: Tovrendi started....")
        self.assertEqual(p.end(signal.SIGTERM), 0)
        raw = "\n".join(p.lines + p.err_lines)
        self.assertTrue(raw.isascii(), raw)
        self.assertNotIn("?", raw)
        self.assertIn(f"started: baishan -> {H[5]} on {ADDRESS}:{self.port}", raw)
        out = subprocess.run([EXE, "--help"], capture_output=True, env=env, timeout=20)
        self.assertTrue(out.stdout.isascii())
        self.assertIn(b"its last sign, v or ^,", out.stdout)

    def test_ctrl_c_ends_with_130_after_the_exit_sequence(self):
        p = self.start("--provider", "wangsu", "--start", "--hosts-file", self.hosts, "--port", str(self.port))
        p.wait_line(f"hosts {self.hosts}: ")
        self.assertEqual(self.hosts_bytes(), applied(WANGSU))
        self.assertEqual(p.end(signal.SIGINT), 130)
        self.assertEqual(self.hosts_bytes(), PUT_BACK)
        self.assertEqual(p.lines[-1], "stopped: 0 redirected, 0 passed through")

    def test_under_the_journal_errors_carry_the_error_priority(self):
        # As systemd runs a service: standard error is the journal's stream,
        # and JOURNAL_STREAM names it (device:inode).
        for journal in (True, False):
            with self.subTest(journal=journal), socket.socket() as taken:
                taken.bind((ADDRESS, self.port))
                taken.listen(1)
                env = dict(os.environ)
                env.pop("JOURNAL_STREAM", None)
                p = Program(["--provider", "baishan", "--start", "--hosts-file", self.hosts, "--port", str(self.port)],
                            env=env, prefix=[sys.executable, "-c", JOURNAL_SHIM, "1" if journal else "0"])
                self.programs.append(p)
                p.wait_line(start_failed(self.port), stderr=True)
                # It ends on its own (no terminal to try again from).
                self.assertEqual(p.proc.wait(20), 4)
                p.end()
                self.assertEqual(len(p.err_lines), 1, p.err_lines)
                self.assertEqual(p.err_lines[0].startswith("<3>error!: "), journal, p.err_lines)
                self.assertIn(f"原因:{ADDRESS}:{self.port}已被PID {os.getpid()} (", p.err_lines[0])
                # What is no error carries no prefix: systemd's default priority.
                self.assertTrue(p.lines and not any(l.startswith("<") for l in p.lines), p.lines)

    def test_port_taken_names_the_holder_and_ends_with_4(self):
        with socket.socket() as taken:
            taken.bind((ADDRESS, self.port))
            taken.listen(1)
            p = self.start("--start", "--hosts-file", self.hosts, "--port", str(self.port))
            # A failure goes to standard error, the box as one line.
            line, _ = p.wait_line(start_failed(self.port), stderr=True)
            # This test process holds the port, and /proc says so.
            self.assertIn(f" 原因:{ADDRESS}:{self.port}已被PID {os.getpid()} (", line)
            # No terminal to try again from: the exit sequence runs, then code 4.
            self.assertEqual(p.end(timeout=20), 4)
        # Start never wrote: the exit leaves the file as it was.
        self.assertEqual(self.hosts_bytes(), ORIGINAL)

    def test_a_hosts_file_that_cannot_be_edited_is_no_serving_and_ends_with_5(self):
        # path, how it is made unusable, the system's words expected on the line
        folder = os.path.join(self.dir, "a-folder")
        os.mkdir(folder)
        cases = [("a folder", folder, "Is a directory"),
                 ("a missing folder", os.path.join(self.dir, "missing", "hosts"), "No such file or directory")]
        immutable = os.path.join(self.dir, "immutable")
        with open(immutable, "wb") as f:
            f.write(ORIGINAL)
        if os.geteuid() == 0 and shutil.which("chattr") and \
                subprocess.run(["chattr", "+i", immutable], capture_output=True).returncode == 0:
            cases.append(("a read-only file", immutable, "Operation not permitted"))
        else:
            print("skipped: the read-only file case needs root and chattr", file=sys.stderr)
        try:
            for name, path, error in cases:
                with self.subTest(name):
                    out = subprocess.run(
                        [EXE, "--provider", "wangsu", "--start", "--hosts-file", path, "--port", str(self.port)],
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                    )
                    self.assertEqual(out.returncode, 5, out.stdout.decode("utf-8", "replace"))
                    # The box goes to standard error too; one line names the path and the error.
                    err = out.stderr.decode().splitlines()
                    self.assertEqual([line for line in err if path in line], [f"tovrendi: cannot edit {path}: {error}"],
                                     err)
                    self.assertNotIn(b"hosts file restored", out.stdout)
                    with socket.socket() as sock:  # nothing was left listening
                        sock.bind((ADDRESS, self.port))
                    out = subprocess.run([EXE, "--restore", "--hosts-file", path], stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=30)
                    if name == "a read-only file":
                        # Nothing of ours in it: clean, whatever it refuses.
                        self.assertEqual(out.returncode, 0, out.stderr.decode())
                    else:
                        self.assertEqual(out.returncode, 5, out.stdout.decode())
                        self.assertEqual(out.stderr.decode().splitlines(),
                                         [f"tovrendi: could not put {path} back: {error}"])
            with open(immutable, "rb") as f:
                self.assertEqual(f.read(), ORIGINAL)
        finally:
            subprocess.run(["chattr", "-i", immutable], capture_output=True)

    def test_no_permission_for_a_low_port_says_so(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as nobody")
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= 1:
                self.skipTest("every port is unprivileged here")
        # Sticky, as /tmp is: a folder others may write in keeps the program's files only so.
        os.chmod(self.dir, 0o1777)
        os.chmod(self.hosts, 0o666)
        out = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", EXE, "--start", "--hosts-file",
             self.hosts, "--port", "1"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
        )
        text = out.stderr.decode("utf-8", "replace")
        self.assertEqual(out.returncode, 4, text + out.stdout.decode("utf-8", "replace"))
        self.assertIn(start_failed(1), text)
        self.assertIn(f"原因:没有在{ADDRESS}:1监听的权限", text)

    def test_bad_options_exit_2_and_touch_nothing(self):
        before = os.stat(self.hosts)
        for bad in (["--bogus"], ["--provider", "akamai"], ["--port", "0"], ["--port", "65536"], ["--port", "80x"],
                    ["stray"], ["--port"], ["--", "--start"]):
            with self.subTest(bad=bad):
                out = subprocess.run(
                    [EXE, "--start", "--hosts-file", self.hosts, "--port", str(self.port)] + bad,
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                )
                self.assertEqual(out.returncode, 2)
                self.assertEqual(out.stdout, b"")
                # One line that says what is wrong, and where to look.
                lines = out.stderr.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("tovrendi: "), lines)
                self.assertEqual(lines[1], "Try 'tovrendi --help'.")
                after = os.stat(self.hosts)
                self.assertEqual(self.hosts_bytes(), ORIGINAL)
                self.assertEqual((after.st_mtime_ns, after.st_ino), (before.st_mtime_ns, before.st_ino))
                with socket.socket() as s:  # nothing was left listening either
                    s.bind((ADDRESS, self.port))

    def test_help_and_version(self):
        for args, expect in ((["--version"], b"tovrendi 1.5.0\n"), (["--help"], None)):
            out = subprocess.run([EXE] + args + ["--hosts-file", self.hosts], capture_output=True, timeout=20)
            self.assertEqual(out.returncode, 0)
            if expect:
                self.assertEqual(out.stdout, expect)
            else:
                self.assertIn(b"--provider NAME", out.stdout)
        self.assertEqual(self.hosts_bytes(), ORIGINAL)

    def test_help_speaks_the_locales_language(self):
        for env, first in (({"LANG": "zh_CN.UTF-8"}, "用法: "), ({"LC_ALL": "C.UTF-8", "LANG": "zh_CN.UTF-8"}, "Usage: "),
                           ({"LC_ALL": "C"}, "Usage: ")):
            with self.subTest(env=env):
                clean = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
                out = subprocess.run([EXE, "--help"], capture_output=True, env=dict(clean, **env), timeout=20)
                self.assertEqual(out.returncode, 0)
                text = out.stdout.decode("utf-8")
                self.assertTrue(text.startswith(first), text[:80])
                self.assertIn("--provider NAME    ksyun, baishan, hicloud, wangsu, qcloud, ali", text)

    def test_check_refuses_the_options_it_does_not_take_in_one_line(self):
        out = subprocess.run([EXE, "--check", "--hosts-file", self.hosts, "--port", "8080"], capture_output=True,
                             timeout=20)
        self.assertEqual(out.returncode, 2)
        self.assertEqual(out.stdout, b"")
        self.assertEqual(out.stderr.decode().splitlines(), [
            "tovrendi: --check takes only --hosts-file, --config and --json, not --port", "Try 'tovrendi --help'."])

    def test_a_hosts_file_in_a_folder_anyone_may_write_is_refused_once_with_that_reason(self):
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)  # not sticky
        hosts = os.path.join(shared, "hosts")
        with open(hosts, "wb") as f:
            f.write(ORIGINAL)
        for args in (["--provider", "baishan", "--start", "--port", str(self.port)], ["--restore"]):
            with self.subTest(args=args):
                out = subprocess.run([EXE, "--hosts-file", hosts] + args, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=20)
                self.assertEqual(out.returncode, 5)
                self.assertEqual(out.stderr.decode().splitlines(), [
                    f"tovrendi: cannot edit {hosts}: its folder {shared} may be written by anyone and is not sticky"])
                self.assertEqual(os.listdir(shared), ["hosts"])
                with open(hosts, "rb") as f:
                    self.assertEqual(f.read(), ORIGINAL)

    def test_sigterm_during_the_wait_after_the_write_still_restores(self):
        p = self.start("--provider", "wangsu", "--start", "--hosts-file", self.hosts, "--port", str(self.port))
        _, printed = p.wait_line(SUCCESS)
        p.proc.send_signal(signal.SIGTERM)
        # The success box comes right before the editor's 1000 ms wait, so
        # the signal landed inside it (the box does not wait off a terminal).
        self.assertLess(time.monotonic() - printed, 0.5, "too slow to hit the wait; the test proves nothing")
        self.assertEqual(p.end(timeout=20), 0)
        self.assertEqual(self.hosts_bytes(), PUT_BACK)

    def test_keys_under_tmux_do_what_the_flags_do(self):
        if not shutil.which("tmux"):
            self.skipTest("no tmux")
        sock = "tovrendi-e2e-%d" % os.getpid()
        rc_file = os.path.join(self.dir, "rc")
        env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        tmux = ["tmux", "-L", sock, "-f", "/dev/null"]
        tty_before = os.path.join(self.dir, "tty-before")
        tty_after = os.path.join(self.dir, "tty-after")
        command = (
            f"stty -g > '{tty_before}'; '{EXE}' --hosts-file '{self.hosts}' --port {self.port}; "
            f"echo EXIT=$? > '{rc_file}.tmp'; stty -g > '{tty_after}'; mv '{rc_file}.tmp' '{rc_file}'; sleep 30"
        )
        subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "50", command], check=True, env=env)
        try:

            def screen():
                return subprocess.run(
                    tmux + ["capture-pane", "-p", "-J", "-S", "-200"], capture_output=True, env=env
                ).stdout.decode("utf-8", "replace")

            def keys(*k):
                subprocess.run(tmux + ["send-keys"] + list(k), check=True, env=env)

            # The start-up tip waits for Enter on a terminal; the window comes after it.
            wait_until(lambda: "Tips: " in screen() and "[Enter]" in screen(), what="the tip")
            self.assertNotIn("Tovrendi V1.5", screen())
            # While a box waits, what is typed is not echoed onto the screen.
            pane_tty = subprocess.run(tmux + ["display-message", "-p", "#{pane_tty}"], capture_output=True,
                                      env=env, text=True).stdout.strip()
            mode = subprocess.run(["stty", "-F", pane_tty, "-a"], capture_output=True, text=True).stdout.split()
            self.assertIn("-echo", mode)
            keys("Enter")
            wait_until(lambda: "2 (*) 白山云" in screen(), what="the window")
            # The keys follow the screen:金山云 is the first radio of the first row.
            keys("1")
            wait_until(lambda: "1 (*) 金山云" in screen(), what="ksyun checked")
            keys("s")
            wait_until(lambda: SUCCESS in screen(), what="the success box")
            self.assertEqual(self.hosts_bytes(), applied(KSYUN))
            self.assertEqual(curl(self.port, H[1], "/k"), redirect(H[0], "/k"))
            keys("q")  # a box is open: the window takes no keys until Enter
            time.sleep(0.3)
            self.assertFalse(os.path.exists(rc_file))
            keys("Enter")
            wait_until(lambda: "- (*) 金山云" in screen(), what="radios disabled")
            wait_until(lambda: "1 redirected · 0 passed through · 凸" in screen(), what="the status line")
            # While serving, a provider's key switches to it: the file, the
            # rule and the checked radio follow, and the line says so.
            keys("4")
            wait_until(lambda: "switched to wangsu" in screen(), what="the switch")
            wait_until(lambda: "- (*) 网宿" in screen(), what="wangsu checked, still disabled")
            self.assertEqual(self.hosts_bytes(), applied(WANGSU))
            self.assertEqual(curl(self.port, H[0], "/k"), redirect(H[1], "/k"))
            keys("q")
            def rc():
                if not os.path.exists(rc_file):
                    return ""
                with open(rc_file) as f:
                    return f.read().strip()

            self.assertEqual(wait_until(rc, what="the exit"), "EXIT=0")
            self.assertEqual(self.hosts_bytes(), PUT_BACK)
            self.assertIn("hosts file restored", screen())
            # The keys' mode (no echo, no line editing) ended with the program.
            with open(tty_before) as b, open(tty_after) as a:
                self.assertEqual(a.read(), b.read())
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, env=env)

    def test_tmux_s_with_no_provider_is_refused_and_t_keeps_the_frame(self):
        if not shutil.which("tmux"):
            self.skipTest("no tmux")
        sock = "tovrendi-e2e-keys-%d" % os.getpid()
        env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        tmux = ["tmux", "-L", sock, "-f", "/dev/null"]
        command = f"'{EXE}' --hosts-file '{self.hosts}' --port {self.port} --provider none; sleep 30"
        subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "40", command], check=True, env=env)

        def screen():
            return subprocess.run(tmux + ["capture-pane", "-p", "-S", "-5000"], capture_output=True,
                                  env=env).stdout.decode("utf-8", "replace")

        def keys(*k):
            subprocess.run(tmux + ["send-keys"] + list(k), check=True, env=env)

        try:
            wait_until(lambda: "[Enter]" in screen(), what="the tip")
            keys("Enter")
            wait_until(lambda: "2 ( ) 白山云" in screen(), what="the window, nothing picked")
            keys("s")
            wait_until(lambda: "未选择服务商: 先按 1-6 选择一个, 再按 s 启动" in screen(), what="the refusal")
            self.assertEqual(self.hosts_bytes(), ORIGINAL)
            self.assertNotIn(SUCCESS, screen())
            frames = screen().count("Tovrendi V1.5")
            # The check's table replaces the line under the frame, twice
            # (running, then its six lines), and the frame stays as it was.
            keys("t")
            wait_until(lambda: screen().count("  ali ") >= 1 and "running" not in screen().split("Tovrendi V1.5")[-1],
                       what="the check's table")
            self.assertEqual(screen().count("Tovrendi V1.5"), frames, "the table drew the frame again")
            self.assertNotIn("未选择服务商", screen().split("Tovrendi V1.5")[-1])
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, env=env)

    def test_tmux_2000_requests_and_escape_keys_leave_one_frame(self):
        if not shutil.which("tmux"):
            self.skipTest("no tmux")
        sock = "tovrendi-e2e-frame-%d" % os.getpid()
        env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        tmux = ["tmux", "-L", sock, "-f", "/dev/null"]
        command = f"'{EXE}' --hosts-file '{self.hosts}' --port {self.port} --provider baishan; sleep 30"
        subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "40", command], check=True, env=env)

        def screen(history=True):
            extra = ["-S", "-5000"] if history else []
            return subprocess.run(
                tmux + ["capture-pane", "-p"] + extra, capture_output=True, env=env
            ).stdout.decode("utf-8", "replace")

        def keys(*k):
            subprocess.run(tmux + ["send-keys"] + list(k), check=True, env=env)

        try:
            wait_until(lambda: "[Enter]" in screen(), what="the tip")
            keys("Enter")
            wait_until(lambda: "2 (*) 白山云" in screen(), what="the window")
            # Arrows, PageUp, F-keys, Home, a mouse report: none is a command.
            # (PageUp, Up and F4 used to pick 腾讯云, open About and press Start.)
            keys("PageUp", "Up", "F4", "Down", "Right", "Home", "F1", "F12", "NPage")
            keys("-l", "\x1b[M !!\x1b[<0;5;5M")
            time.sleep(0.5)
            self.assertEqual(self.hosts_bytes(), ORIGINAL, "a key sequence pressed Start")
            self.assertIn("2 (*) 白山云", screen())
            self.assertNotIn("https://", screen(), "a key sequence opened About")
            keys("s")
            wait_until(lambda: SUCCESS in screen(), what="the success box")
            keys("Enter")
            wait_until(lambda: "serving 白山云 → st.dl.eccdnx.com on" in screen(), what="serving")
            frames_before = screen().count("Tovrendi V1.5")

            # 2,000 requests over keep-alive connections, 400 each.
            request = f"GET /c HTTP/1.1\r\nHost: {H[0]}\r\n\r\n".encode()
            answer = redirect(H[5], "/c")
            for _ in range(5):
                with socket.create_connection((ADDRESS, self.port), timeout=10) as c:
                    for _ in range(400):
                        c.sendall(request)
                        got = b""
                        while len(got) < len(answer):
                            chunk = c.recv(65536)
                            self.assertTrue(chunk, "connection closed")
                            got += chunk
                        self.assertEqual(got, answer)
            wait_until(lambda: "2,000 redirected · 0 passed through" in screen(), what="the count")
            self.assertEqual(screen().count("Tovrendi V1.5"), frames_before, "requests redrew the frame")
            visible = screen(history=False)
            self.assertEqual(visible.count("Tovrendi V1.5"), 1)
            self.assertEqual(visible.count("serving 白山云"), 1, "the status line was not kept in place")

            # 40 columns: the frame is drawn once more, to fit, and nothing wraps.
            subprocess.run(tmux + ["resize-window", "-x", "40", "-y", "40"], check=True, env=env)
            wait_until(lambda: "| -( )金山云" in screen(history=False), what="the narrow frame")
            visible = screen(history=False)
            self.assertEqual(visible.count("Tovrendi V1.5"), 1)
            for line in visible.splitlines():
                self.assertLessEqual(len(line.encode("gb18030")), 40, line)  # CJK: two columns each
            self.assertIn("2,000 redirected · 0 passed · ", visible)
            keys("q")
            wait_until(lambda: "hosts file restored" in screen(), what="the end")
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, env=env)


if __name__ == "__main__":
    unittest.main()
