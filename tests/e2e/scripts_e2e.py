"""End to end: the commands a user runs from a checkout, scripts/run and
scripts/package, and what they leave behind."""
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXE = os.environ.get("TOVRENDI_EXE", "")


class RunScript(unittest.TestCase):
    def test_without_the_tools_and_without_apt_it_names_what_is_missing(self):
        # A system with a shell and the basic utilities, but no cmake, no
        # compiler, no ninja or make, no apt and no dpkg.
        jail = tempfile.mkdtemp(prefix="tovrendi-path-")
        try:
            for tool in ("bash", "dirname", "stat", "id", "sed", "awk", "sort", "head", "tail", "mktemp", "rm",
                         "nproc", "cat", "env"):
                path = shutil.which(tool)
                if path:
                    os.symlink(path, os.path.join(jail, tool))
            out = subprocess.run(
                [os.path.join(jail, "bash"), os.path.join(ROOT, "scripts", "run"), "--version"],
                env={"PATH": jail, "HOME": jail}, capture_output=True, timeout=60,
            )
            err = out.stderr.decode()
            self.assertEqual(out.returncode, 1, err)
            self.assertEqual(out.stdout, b"")
            self.assertIn("missing: cmake, ninja or make, a C++20 compiler", err)
            self.assertNotIn("command not found", err)
        finally:
            shutil.rmtree(jail)

    def test_it_builds_only_the_native_program_one_line_a_step(self):
        out = subprocess.run([os.path.join(ROOT, "scripts", "run"), "--version"], capture_output=True, timeout=900)
        err = out.stderr.decode()
        self.assertEqual(out.returncode, 0, err)
        self.assertEqual(out.stdout, b"1.5.0.0\n")
        lines = err.splitlines()
        self.assertTrue(all(l.startswith("scripts/run: ") for l in lines), err)
        steps = [l for l in lines if l.startswith("scripts/run: [")]
        self.assertEqual([s.split("]")[0] for s in steps], ["scripts/run: [1/3", "scripts/run: [2/3", "scripts/run: [3/3"])
        self.assertLessEqual(len(lines), 6, err)
        self.assertNotIn("windows", err.lower())


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
class ReadmeTryOut(unittest.TestCase):
    def test_the_try_out_redirects_as_the_readme_says(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        block = next(b for b in re.findall(r"```sh\n(.*?)```", readme, re.S) if "hosts.demo" in b)
        run_line, curl_line = [l for l in block.splitlines() if l.strip()]
        args = shlex.split(run_line)
        self.assertEqual(args[0], "scripts/run")
        args = args[1:]
        with socket.socket() as s:
            s.bind(("127.0.0.249", 0))
            port = s.getsockname()[1]
        work = tempfile.mkdtemp(prefix="tovrendi-readme-")
        try:
            hosts = os.path.join(work, "hosts.demo")
            args = [hosts if a == "./hosts.demo" else str(port) if a == "8080" else a for a in args]
            p = subprocess.Popen([EXE] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, cwd=work)
            try:
                deadline = time.monotonic() + 20
                seen = b""
                while b"done!" not in seen and time.monotonic() < deadline:
                    seen += p.stdout.readline()
                self.assertIn(b"done!", seen)
                curl = shlex.split(curl_line.replace(":8080/", f":{port}/"))
                out = subprocess.run(curl + ["-s", "--max-time", "10"], capture_output=True, timeout=20)
                self.assertEqual(out.returncode, 0, out.stderr)
                head = out.stdout.decode("utf-8", "replace")
                self.assertTrue(head.startswith("HTTP/1.1 301 Moved Permanently\r\n"), head)
                # The README names the target the answer points at.
                location = re.search(r"Location: (\S+)", head).group(1)
                self.assertIn(f"`{location}`", readme)
            finally:
                p.terminate()
                self.assertEqual(p.wait(20), 0)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
