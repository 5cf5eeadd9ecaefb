"""End to end: the commands a user runs from a checkout, scripts/run and
scripts/package, and what they leave behind."""
import gzip
import hashlib
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import providers_sim

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXE = os.environ.get("TOVRENDI_EXE", "")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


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


SIM_MISSING = providers_sim.missing_tools()


@unittest.skipIf(SIM_MISSING, "needs " + ", ".join(SIM_MISSING))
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
        # for its end to see the exit code. It runs among the simulated
        # providers, which count whatever reaches them.
        report = tempfile.NamedTemporaryFile(prefix="tovrendi-tryout-", suffix=".json", delete=False).name
        sim = os.path.join(ROOT, "tests", "e2e", "providers_sim.py")
        try:
            out = subprocess.run([sys.executable, sim, "--report", report, "--", "bash", "-c",
                                  script + "\nwait $!\necho \"exit code $?\"\n"], cwd=ROOT,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
            with open(report) as f:
                seen = json.load(f)
        finally:
            os.remove(report)
        text = out.stdout.decode("utf-8", "replace")
        self.assertEqual(out.returncode, 0, text + out.stderr.decode("utf-8", "replace"))
        self.assertEqual(set(seen["connections"].values()), {0}, "the try-out connects to no provider")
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
class FailingBuild(unittest.TestCase):
    """A compile that fails shows the compiler's message, not only a status."""

    def test_build_windows_and_package_show_the_end_of_the_compilers_log(self):
        # A copy of the checkout as it stands, so that its build folders
        # are fresh, with a header every compile reads made to fail.
        copy = tempfile.mkdtemp(prefix="tovrendi-copy-")
        try:
            files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                                   capture_output=True, check=True).stdout.decode().split("\0")
            for name in filter(None, files):
                if not os.path.lexists(os.path.join(ROOT, name)):
                    continue
                os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
                shutil.copy2(os.path.join(ROOT, name), os.path.join(copy, name), follow_symlinks=False)
            with open(os.path.join(copy, "common", "text.h"), "a") as f:
                f.write("\n#error tovrendi broken on purpose\n")
            for script in ("build-windows", "package"):
                out = subprocess.run([os.path.join(copy, "scripts", script)], cwd=copy, capture_output=True,
                                     timeout=600)
                err = out.stderr.decode("utf-8", "replace")
                self.assertEqual(out.returncode, 1, script + ": " + err)
                self.assertIn("error: #error tovrendi broken on purpose", err, script)
                self.assertIn(f"scripts/{script}: failed: ", err, script)
                self.assertEqual(out.stdout, b"", script)
        finally:
            shutil.rmtree(copy)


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
            self.assertEqual(sorted(z.namelist()), ["README.txt", "SHA256SUMS", "tovrendi.exe", "tovrendi.ini"])
            files = {n: z.read(n) for n in z.namelist()}
        self.assertEqual(files["tovrendi.exe"][:2], b"MZ")
        with open(os.path.join(ROOT, "build", "windows", "app", "tovrendi.exe"), "rb") as f:
            self.assertEqual(files["tovrendi.exe"], f.read())
        sums = {}
        for line in files["SHA256SUMS"].decode().splitlines():
            digest, name = line.split()
            sums[name] = digest
        self.assertEqual(sums, {n: hashlib.sha256(files[n]).hexdigest()
                                for n in ("tovrendi.exe", "tovrendi.ini", "README.txt")})
        # The settings file as the checkout has it, with CR LF for Notepad;
        # a unit test holds its values to the built-in ones.
        self.assertEqual(files["tovrendi.ini"], read(os.path.join(ROOT, "packaging", "tovrendi.ini"), "rb")
                         .replace(b"\n", b"\r\n"))
        readme = files["README.txt"]
        self.assertTrue(readme.startswith(b"\xef\xbb\xbf"), "Notepad needs the BOM")
        self.assertNotIn(b"\n", readme.replace(b"\r\n", b""), "every line ends in CR LF")
        text = readme.decode("utf-8-sig")
        self.assertIn("启动重定向", text)
        self.assertIn("English", text)
        self.assertIn("tovrendi.ini", text)

    def test_the_windows_exe_is_stripped_and_says_who_made_it_and_for_which_windows(self):
        with zipfile.ZipFile(os.path.join(self.dist, "tovrendi-1.5.0-win32.zip")) as z:
            exe = z.read("tovrendi.exe")
        pe = int.from_bytes(exe[0x3C:0x40], "little")
        self.assertEqual(exe[pe:pe + 4], b"PE\0\0")
        # COFF header: no symbol table left.
        symbols_at = int.from_bytes(exe[pe + 12:pe + 16], "little")
        symbols = int.from_bytes(exe[pe + 16:pe + 20], "little")
        self.assertEqual((symbols_at, symbols), (0, 0), "the exe is not stripped")
        # The version block's strings are UTF-16.
        self.assertIn("Copyright (C) 2026 the Tovrendi developers".encode("utf-16-le"), exe)
        manifest = re.search(rb"<assembly .*?</assembly>", exe, re.S).group(0).decode()
        supported = re.findall(r'<supportedOS Id="(\{[0-9a-f-]+\})"/>', manifest)
        self.assertEqual(supported, [
            "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
            "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
            "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
            "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
        ])
        # A fixed-size window must not shrink on a scaled display.
        self.assertNotIn("dpiAware", manifest)
        self.assertIn('level="requireAdministrator"', manifest)

    def test_the_deb_installs_and_runs_from_a_throw_away_root(self):
        deb = os.path.join(self.dist, "tovrendi_1.5.0_amd64.deb")
        fields = {f: subprocess.run(["dpkg-deb", "-f", deb, f], capture_output=True, check=True).stdout.decode().strip()
                  for f in ("Package", "Version", "Architecture", "Depends", "Description")}
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]), ("tovrendi", "1.5.0", "amd64"))
        self.assertIn("libc6", fields["Depends"])
        self.assertTrue(all(len(l) <= 80 for l in fields["Description"].splitlines()), fields["Description"])
        root = tempfile.mkdtemp(prefix="tovrendi-root-")
        try:
            # A root of its own with an empty package database; the
            # maintainer scripts run outside it, told where it is (DPKG_ROOT).
            for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
                os.makedirs(os.path.join(root, d))
            open(os.path.join(root, "var", "lib", "dpkg", "status"), "w").close()
            wants = os.path.join(root, "etc", "systemd", "system", "multi-user.target.wants")
            dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--log=/dev/null"]
            out = subprocess.run(dpkg + ["-i", deb], capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr.decode())

            exe = os.path.join(root, "usr", "bin", "tovrendi")
            out = subprocess.run([exe, "--version"], capture_output=True, timeout=20)
            self.assertEqual((out.returncode, out.stdout), (0, b"tovrendi 1.5.0\n"))
            # --help speaks the locale's language: the English one is asked
            # for, whatever locale the run was given (the Wine stages set a
            # Chinese one).
            english = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
            english.pop("LC_MESSAGES", None)
            out = subprocess.run([exe, "--help"], capture_output=True, timeout=20, env=english)
            self.assertEqual(out.returncode, 0)
            self.assertIn(b"Exit codes:", out.stdout)
            with gzip.open(os.path.join(root, "usr", "share", "man", "man1", "tovrendi.1.gz"), "rt") as f:
                man = f.read()
            self.assertTrue(man.startswith(".TH TOVRENDI 1"))
            for option in ("provider", "start", "hosts\\-file", "port", "restore", "lan", "listen", "dns\\-config"):
                self.assertIn("\\-\\-" + option, man)
            doc = os.path.join(root, "usr", "share", "doc", "tovrendi")
            with open(os.path.join(doc, "copyright")) as f:
                self.assertTrue(f.readline().startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                                                        "copyright-format/1.0/"))
            with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
                self.assertRegex(f.readline(), r"^tovrendi \(1\.5\.0\) ")
            unit_path = os.path.join(root, "usr", "lib", "systemd", "system", "tovrendi@.service")
            with open(unit_path) as f:
                unit = f.read()
            self.assertIn("ExecStart=/usr/bin/tovrendi --provider %i --start\n", unit)
            self.assertIn("StandardInput=null\n", unit)
            self.assertRegex(unit, r"ExecStopPost=/usr/bin/tovrendi --restore\n")
            # Hardened, but the hosts file's folder stays writable and port 80 bindable.
            self.assertIn("ReadWritePaths=/etc\n", unit)
            self.assertRegex(unit, r"CapabilityBoundingSet=.*CAP_NET_BIND_SERVICE")
            # The provider check and the race reach the providers: no address filter.
            self.assertNotIn("IPAddressDeny", unit)
            units = tempfile.mkdtemp(prefix="tovrendi-units-")
            try:
                # An instance of the template, pointed at the unpacked binary.
                instance = os.path.join(units, "tovrendi@baishan.service")
                with open(instance, "w") as f:
                    f.write(unit.replace("/usr/bin/tovrendi", exe))
                out = subprocess.run(["systemd-analyze", "verify", "--man=no", instance],
                                     capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr.decode())
                self.assertEqual(out.stderr.decode().strip(), "", "systemd has remarks on the unit")
                out = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=45", instance],
                                     capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stdout.decode())
                score = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", out.stdout.decode()).group(1))
                self.assertLessEqual(score, 4.5)
                # The LAN's unit: the provider from its instance, the address
                # from the conffile, and no hosts file, so no root and no /etc.
                with open(os.path.join(root, "usr", "lib", "systemd", "system", "tovrendi-lan@.service")) as f:
                    lan_unit = f.read()
                self.assertIn("ExecStart=/usr/bin/tovrendi --lan --listen ${TOVRENDI_LAN_ADDRESS} --provider %i"
                              " --start\n", lan_unit)
                self.assertIn("EnvironmentFile=/etc/default/tovrendi-lan\n", lan_unit)
                self.assertIn("DynamicUser=yes\n", lan_unit)
                self.assertNotIn("ReadWritePaths", lan_unit)
                default = os.path.join(root, "etc", "default", "tovrendi-lan")
                with open(default) as f:
                    self.assertRegex(f.read(), r"(?m)^TOVRENDI_LAN_ADDRESS=$")
                with open(os.path.join(root, "var", "lib", "dpkg", "info", "tovrendi.conffiles")) as f:
                    self.assertEqual(f.read().split(), ["/etc/default/tovrendi-lan"])
                instance = os.path.join(units, "tovrendi-lan@baishan.service")
                with open(instance, "w") as f:
                    f.write(lan_unit.replace("/usr/bin/tovrendi", exe).replace("/etc/default/tovrendi-lan", default))
                out = subprocess.run(["systemd-analyze", "verify", "--man=no", instance],
                                     capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr.decode())
                self.assertEqual(out.stderr.decode().strip(), "", "systemd has remarks on the LAN unit")
                out = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=45", instance],
                                     capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stdout.decode())
                score = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", out.stdout.decode()).group(1))
                self.assertLessEqual(score, 4.5)
            finally:
                shutil.rmtree(units)

            # What "systemctl enable tovrendi@baishan" leaves: a remove
            # keeps it, as Debian keeps every enablement; a purge takes it.
            os.makedirs(wants)
            link = os.path.join(wants, "tovrendi@baishan.service")
            os.symlink("/usr/lib/systemd/system/tovrendi@.service", link)
            out = subprocess.run(dpkg + ["--remove", "tovrendi"], capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr.decode())
            self.assertFalse(os.path.exists(exe))
            self.assertTrue(os.path.islink(link))
            out = subprocess.run(dpkg + ["--purge", "tovrendi"], capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr.decode())
            self.assertFalse(os.path.lexists(link))
            left = [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs
                    if not d.startswith(os.path.join(root, "var", "lib", "dpkg"))]
            self.assertEqual(left, [])
        finally:
            shutil.rmtree(root)

    def test_lintian_finds_no_error_or_warning(self):
        out = subprocess.run(["lintian", "--display-info", os.path.join(self.dist, "tovrendi_1.5.0_amd64.deb")],
                             capture_output=True, timeout=300)
        tags = out.stdout.decode().splitlines()
        self.assertEqual([t for t in tags if t[:2] in ("E:", "W:")], [], tags)

    def test_the_maintainer_scripts_do_what_debhelper_would(self):
        control = tempfile.mkdtemp(prefix="tovrendi-control-")
        try:
            subprocess.run(["dpkg-deb", "-e", os.path.join(self.dist, "tovrendi_1.5.0_amd64.deb"), control], check=True)
            scripts = {n: read(os.path.join(control, n)) for n in ("postinst", "prerm", "postrm")}
        finally:
            shutil.rmtree(control)
        self.assertIn("daemon-reload", scripts["postinst"])
        self.assertIn("daemon-reload", scripts["postrm"])
        self.assertRegex(scripts["prerm"], r"deb-systemd-invoke stop 'tovrendi@\*\.service'")
        for name, text in scripts.items():
            out = subprocess.run(["sh", "-n"], input=text.encode(), capture_output=True)
            self.assertEqual(out.returncode, 0, name + ": " + out.stderr.decode())


class Bootstrap(unittest.TestCase):
    def packages(self, *jobs):
        out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "bootstrap"), "--list"] + list(jobs),
                             capture_output=True, check=True, timeout=30)
        return out.stdout.decode().split()

    def test_each_job_installs_only_what_it_needs(self):
        cross, package, test, bench = (set(self.packages(j)) for j in ("cross", "package", "test", "bench"))
        self.assertIn("g++-mingw-w64-i686-posix", cross)
        heavy = {"nginx", "wine", "wine32:i386", "clang", "wrk", "xvfb", "lintian", "g++"}
        self.assertEqual(cross & heavy, set())
        self.assertLessEqual(cross, package)
        self.assertIn("lintian", package)
        self.assertEqual(package & {"nginx", "wine", "wine32:i386", "clang", "wrk", "xvfb"}, set())
        self.assertLessEqual(package, test)
        self.assertNotIn("nginx", test)
        self.assertIn("nginx", bench)
        # The scripts ask for their own job.
        for script, job in (("build-windows", "cross"), ("package", "package"), ("test", "test")):
            with open(os.path.join(ROOT, "scripts", script)) as f:
                self.assertIn(f"bash scripts/bootstrap {job}", f.read(), script)
        with open(os.path.join(ROOT, "bench", "redirect_load")) as f:
            self.assertIn("scripts/bootstrap bench", f.read())

    def test_an_unknown_job_is_refused(self):
        out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "bootstrap"), "--list", "everything"],
                             capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 2)

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/lib/systemd/system/nginx.service")
                         and shutil.which("systemctl"), "needs root and nginx installed")
    def test_the_bench_job_leaves_nginx_neither_enabled_nor_running(self):
        policy = "/usr/sbin/policy-rc.d"
        def policy_now():
            return read(policy, "rb") if os.path.exists(policy) else None
        policy_before = policy_now()
        # As the package's own install leaves it: enabled at boot.
        wants = "/etc/systemd/system/multi-user.target.wants"
        os.makedirs(wants, exist_ok=True)
        link = os.path.join(wants, "nginx.service")
        if not os.path.lexists(link):
            os.symlink("/lib/systemd/system/nginx.service", link)
        out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "bootstrap"), "bench"], capture_output=True,
                             timeout=900)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        self.assertFalse(os.path.lexists(link))
        enabled = subprocess.run(["systemctl", "is-enabled", "nginx"], capture_output=True).stdout.decode().strip()
        self.assertNotEqual(enabled, "enabled")
        if os.path.exists("/run/nginx.pid"):
            with open("/run/nginx.pid") as f:
                pid = f.read().strip()
            self.assertFalse(pid and os.path.exists(f"/proc/{pid}"), "the package's nginx runs")
        self.assertEqual(policy_now(), policy_before, "policy-rc.d left changed")


if __name__ == "__main__":
    unittest.main()
