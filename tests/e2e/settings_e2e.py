"""End to end: the host names from a settings file (--config), natively. A
good file changes the lines written, the requests matched and the 301's
target; a bad one is refused at its line and nothing of it is used; and a
run that ends by a crash is repaired whatever table the repairing run has."""
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from console_e2e import EXE, H, Program, SUCCESS, curl, exchange, free_port, redirect, wait_until
from hosts_e2e import HostsFile, children_of

REPAIRED = "Tips: 上次未正常退出,已恢复hosts文件"
# baishan redirects H2 H3 H1 H7 H9 H8 H10 and downloads from H6.
BAISHAN = [2, 3, 1, 7, 9, 8, 10]


def table(prefix):
    """Ten names of a table of our own (none is built in) and its suffix."""
    return ["%s-h%d.example.test" % (prefix, n) for n in range(1, 11)], ".%s-suffix.test" % prefix


def settings_text(names, suffix):
    return "".join("H%d=%s\r\n" % (n, name) for n, name in enumerate(names, 1)) + "S1 = %s\r\n" % suffix


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
class SettingsFile(HostsFile, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-settings-e2e-")
        self.hosts = os.path.join(self.dir, "hosts")
        self.conf = os.path.join(self.dir, "tovrendi.conf")
        self.port = free_port()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args, env=None):
        p = Program(["--hosts-file", self.hosts, "--port", str(self.port), "--config", self.conf] + list(args),
                    env=env)
        self.programs.append(p)
        return p

    def configure(self, text):
        with open(self.conf, "w", newline="") as f:
            f.write(text)

    def wait_unlocked(self):
        # No copy and no guard holds the file (a lock probe, not a restore).
        lock = os.path.join(self.dir, ".hosts.tovrendi-lock")

        def unlocked():
            try:
                fd = os.open(lock, os.O_RDWR)
            except FileNotFoundError:
                return True
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False
            finally:
                os.close(fd)
        wait_until(unlocked, 10, "the lock")

    def test_a_good_file_changes_the_lines_written_the_requests_matched_and_the_target(self):
        names, suffix = table("mine")
        self.configure("# my names\r\n" + settings_text(names, suffix))
        original = b"127.0.0.1 localhost\n9.9.9.9 " + H[1].encode() + b"\n"
        self.write(original)
        p = self.start("--provider", "baishan", "--start")
        p.wait_line(SUCCESS)
        # The built-in H2 is no host of this table: its line stays.
        self.assertEqual(self.read(), original + b"".join(b"127.0.0.249 " + names[n - 1].encode() + b"\n\n"
                                                          for n in BAISHAN))
        self.assertIn(f"started: baishan → {names[5]} on 127.0.0.249:{self.port}", "\n".join(p.lines))
        self.assertEqual(curl(self.port, names[1], "/depot/1/chunk/a"), redirect(names[5], "/depot/1/chunk/a"))
        self.assertEqual(curl(self.port, "cache1" + suffix, "/b"), redirect(names[5], "/b"))
        # A built-in name is no longer matched: the request comes back as it went.
        request = f"GET /x HTTP/1.1\r\nHost: {H[1]}\r\n\r\n".encode()
        self.assertEqual(exchange(self.port, request, len(request)), request)
        self.assertEqual(p.end(signal.SIGTERM), 0)
        self.assertEqual(self.read(), original)
        self.assertEqual(p.err_lines, [])

    def test_a_bad_file_is_refused_at_its_line_and_nothing_of_it_is_used(self):
        names, suffix = table("bad")
        good = settings_text(names[:3], suffix)  # lines 1-4
        cases = [
            ("H11=x.example.test\r\n", 5, "unknown key 'H11'"),
            ("H1=again.example.test\r\n", 5, "'H1' is given twice"),
            ("H5 " + names[4] + "\r\n", 5, "expected KEY=VALUE"),
            ("H5=under_score.test\r\n", 5, "'under_score.test' is not a valid host name"),
            ("H5=" + names[0] + "\r\n", 5, "H5 is the same as H1"),
            ("measure=maybe\r\n", 5, "measure is on or off"),
            ("# 注释\r\n", 5, "only ASCII characters may be used"),
        ]
        env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        original = b"127.0.0.1 localhost\n"
        self.write(original)
        for tail, line, why in cases:
            with self.subTest(why=why):
                self.configure(good + tail)
                out = subprocess.run([EXE, "--restore", "--hosts-file", self.hosts, "--config", self.conf],
                                     capture_output=True, env=env, timeout=20)
                self.assertEqual(out.returncode, 0, out.stderr)
                lines = out.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(f"tovrendi: {self.conf} line {line}: {why}"), lines)
                self.assertTrue(lines[0].endswith("; using the built-in host table, nothing of the file"), lines)
        # A run with the refused file writes the built-in names, none of the file's.
        # (In English, as above: the run may have been given a Chinese locale.)
        p = self.start("--provider", "baishan", "--start", env=env)
        p.wait_line(SUCCESS)
        self.assertEqual(self.read(), original + b"".join(b"127.0.0.249 " + H[n - 1].encode() + b"\n\n"
                                                          for n in BAISHAN))
        self.assertEqual(len(p.err_lines), 1, p.err_lines)
        self.assertIn(f"{self.conf} line 5: ", p.err_lines[0])
        self.assertEqual(p.end(signal.SIGTERM), 0)
        self.assertEqual(self.read(), original)

    def test_a_crash_with_one_table_is_repaired_under_another_byte_for_byte(self):
        first, first_suffix = table("one")
        second, second_suffix = table("two")
        # A file whose every line has its break and names no host (Start
        # takes nothing out), and one whose last line has none and that
        # names a host of the first table (Start takes it out).
        originals = [b"127.0.0.1 localhost\n# mine\n",
                     b"127.0.0.1 localhost\r\n5.6.7.8 " + first[1].encode() + b" # pinned\r\n::1 localhost"]
        for original in originals:
            for ending in ("guard", "restore", "next start"):
                with self.subTest(original=original, ending=ending):
                    self.write(original)
                    self.configure(settings_text(first, first_suffix))
                    p = self.start("--provider", "baishan", "--start")
                    p.wait_line(SUCCESS)
                    self.assertIn(b"127.0.0.249 " + first[0].encode(), self.read())
                    guards = children_of(p.proc.pid)
                    self.assertEqual(len(guards), 1, "one guard")
                    # The table changes while the run is down.
                    self.configure(settings_text(second, second_suffix))
                    if ending == "guard":
                        p.proc.kill()
                        p.proc.wait()
                        wait_until(lambda: self.read() == original, 2.0, "the guard's repair")
                    else:
                        os.kill(guards[0], signal.SIGKILL)
                        p.proc.kill()
                        p.proc.wait()
                        self.wait_unlocked()
                        if ending == "restore":
                            out = subprocess.run([EXE, "--restore", "--hosts-file", self.hosts, "--config", self.conf],
                                                 capture_output=True, timeout=20)
                            self.assertEqual(out.returncode, 0, out.stderr)
                        else:
                            again = self.start()
                            again.wait_line(REPAIRED)
                            self.assertEqual(again.end(signal.SIGTERM), 0)
                    self.wait_unlocked()
                    self.assertEqual(self.read(), original)
                    self.assertFalse(os.path.exists(os.path.join(self.dir, ".hosts.tovrendi-journal")))


if __name__ == "__main__":
    unittest.main()
