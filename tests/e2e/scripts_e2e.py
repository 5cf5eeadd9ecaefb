"""End to end: the commands a user runs from a checkout, scripts/run and
scripts/package, and what they leave behind."""
import gzip
import hashlib
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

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
        self.assertEqual(out.stdout, b"tovrendi 1.5.0\n")
        lines = err.splitlines()
        self.assertTrue(all(l.startswith("scripts/run: ") for l in lines), err)
        steps = [l for l in lines if l.startswith("scripts/run: [")]
        self.assertEqual([s.split("]")[0] for s in steps], ["scripts/run: [1/3", "scripts/run: [2/3", "scripts/run: [3/3"])
        self.assertLessEqual(len(lines), 6, err)
        self.assertNotIn("windows", err.lower())


class ReadmeTryOut(unittest.TestCase):
    def test_the_try_out_runs_as_written_and_leaves_the_checkout_clean(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        block = next(b for b in re.findall(r"```sh\n(.*?)```", readme, re.S) if "hosts.demo" in b)
        self.assertIn("scripts/run ", block)
        # The README's lines as they are, in a shell from the checkout; only
        # the port moves when another program on this machine has 8080.
        with socket.socket() as s:
            s.bind(("127.0.0.249", 0))
            port = s.getsockname()[1]
        script = block.replace(":8080", f":{port}").replace("--port 8080", f"--port {port}")
        scratch = os.path.join(ROOT, "build", "hosts.demo")
        if os.path.exists(scratch):
            os.remove(scratch)
        before = subprocess.run(["git", "status", "--porcelain", "--ignored=no"], cwd=ROOT, capture_output=True,
                                check=True).stdout
        # The last line's SIGTERM starts the exit sequence; the shell waits
        # for its end to see the exit code.
        out = subprocess.run(["bash", "-c", script + "\nwait $!\necho \"exit code $?\"\n"], cwd=ROOT,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        text = out.stdout.decode("utf-8", "replace")
        self.assertEqual(out.returncode, 0, text + out.stderr.decode("utf-8", "replace"))
        self.assertIn("HTTP/1.1 301 Moved Permanently\r\n", text)
        # The README names the target the answer points at.
        location = re.search(r"Location: (\S+)", text).group(1)
        self.assertIn(f"`{location}`", readme)
        self.assertTrue(text.rstrip().endswith("exit code 0"), text)
        # The scratch file is under build/ (ignored), and clean again.
        with open(scratch, "rb") as f:
            self.assertNotIn(b"127.0.0.249", f.read())
        after = subprocess.run(["git", "status", "--porcelain", "--ignored=no"], cwd=ROOT, capture_output=True,
                               check=True).stdout
        self.assertEqual(after, before)


@unittest.skipUnless(shutil.which("i686-w64-mingw32-g++-posix") and shutil.which("dpkg"),
                     "needs the mingw cross compiler and dpkg (scripts/bootstrap)")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = subprocess.run([os.path.join(ROOT, "scripts", "package")], capture_output=True, timeout=1800)
        if out.returncode != 0:
            raise AssertionError(out.stderr.decode())
        cls.dist = os.path.join(ROOT, "dist")

    def test_the_windows_zip_holds_the_exe_a_readme_and_their_sums(self):
        with zipfile.ZipFile(os.path.join(self.dist, "tovrendi-1.5.0-win32.zip")) as z:
            self.assertEqual(sorted(z.namelist()), ["README.txt", "SHA256SUMS", "tovrendi.exe"])
            files = {n: z.read(n) for n in z.namelist()}
        self.assertEqual(files["tovrendi.exe"][:2], b"MZ")
        with open(os.path.join(ROOT, "build", "windows", "app", "tovrendi.exe"), "rb") as f:
            self.assertEqual(files["tovrendi.exe"], f.read())
        sums = {}
        for line in files["SHA256SUMS"].decode().splitlines():
            digest, name = line.split()
            sums[name] = digest
        self.assertEqual(sums, {n: hashlib.sha256(files[n]).hexdigest() for n in ("tovrendi.exe", "README.txt")})
        readme = files["README.txt"]
        self.assertTrue(readme.startswith(b"\xef\xbb\xbf"), "Notepad needs the BOM")
        self.assertNotIn(b"\n", readme.replace(b"\r\n", b""), "every line ends in CR LF")
        text = readme.decode("utf-8-sig")
        self.assertIn("启动重定向", text)
        self.assertIn("English", text)

    def test_the_deb_installs_and_runs_from_a_throw_away_root(self):
        deb = os.path.join(self.dist, "tovrendi_1.5.0_amd64.deb")
        fields = {f: subprocess.run(["dpkg-deb", "-f", deb, f], capture_output=True, check=True).stdout.decode().strip()
                  for f in ("Package", "Version", "Architecture", "Depends")}
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]), ("tovrendi", "1.5.0", "amd64"))
        self.assertIn("libc6", fields["Depends"])
        root = tempfile.mkdtemp(prefix="tovrendi-root-")
        try:
            subprocess.run(["dpkg", "-x", deb, root], check=True)
            exe = os.path.join(root, "usr", "bin", "tovrendi")
            out = subprocess.run([exe, "--version"], capture_output=True, timeout=20)
            self.assertEqual((out.returncode, out.stdout), (0, b"tovrendi 1.5.0\n"))
            out = subprocess.run([exe, "--help"], capture_output=True, timeout=20)
            self.assertEqual(out.returncode, 0)
            self.assertIn(b"Exit codes:", out.stdout)
            with gzip.open(os.path.join(root, "usr", "share", "man", "man1", "tovrendi.1.gz"), "rt") as f:
                man = f.read()
            self.assertTrue(man.startswith(".TH TOVRENDI 1"))
            for option in ("provider", "start", "hosts\\-file", "port", "restore"):
                self.assertIn("\\-\\-" + option, man)
            unit_path = os.path.join(root, "usr", "lib", "systemd", "system", "tovrendi@.service")
            with open(unit_path) as f:
                unit = f.read()
            self.assertIn("ExecStart=/usr/bin/tovrendi --provider %i --start\n", unit)
            self.assertIn("StandardInput=null\n", unit)
            self.assertRegex(unit, r"ExecStopPost=/usr/bin/tovrendi --restore\n")
            if shutil.which("systemd-analyze"):
                # An instance of the template, pointed at the unpacked binary.
                units = tempfile.mkdtemp(prefix="tovrendi-units-")
                try:
                    instance = os.path.join(units, "tovrendi@baishan.service")
                    with open(instance, "w") as f:
                        f.write(unit.replace("/usr/bin/tovrendi", exe))
                    out = subprocess.run(["systemd-analyze", "verify", "--man=no", instance],
                                         capture_output=True, timeout=60)
                    self.assertEqual(out.returncode, 0, out.stderr.decode())
                    self.assertEqual(out.stderr.decode().strip(), "", "systemd has remarks on the unit")
                finally:
                    shutil.rmtree(units)
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
