"""End to end: a provider's target whose name no longer exists, natively.
--check labels it and then names, on standard error, the key to change and
the settings file to change it in; a check with every name in place says
nothing more. Against the simulated providers and a real resolver that
answers that the name does not exist (providers_sim.py), in namespaces of
the test's own."""
import os
import shutil
import subprocess
import tempfile
import unittest

import providers_sim as sim

EXE = os.environ.get("TOVRENDI_EXE", "")
MISSING = sim.missing_tools()
if EXE and os.path.exists(EXE) and not MISSING:
    sim.enter_namespaces()
SKIP = (not EXE or not os.path.exists(EXE)) and "TOVRENDI_EXE not built" or (MISSING and "missing: " + ", ".join(MISSING))

GONE = "gone-qc.example.test"


@unittest.skipIf(SKIP, SKIP or "")
class StaleTarget(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-stale-")
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        self.conf = os.path.join(self.dir, "tovrendi.conf")
        with open(self.conf, "w") as f:
            f.write("H9=%s\n" % GONE)  # qcloud's target

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def check(self, *extra):
        env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        return subprocess.run([EXE, "--check", "--hosts-file", self.hosts] + list(extra), capture_output=True,
                              env=env, timeout=20)

    def test_check_names_the_key_and_the_file_of_a_target_that_no_longer_exists(self):
        with sim.Providers(nonexistent=[GONE]):
            stale = self.check("--config", self.conf)
            fine = self.check()
        self.assertEqual(stale.returncode, 0, stale.stderr)
        lines = stale.stdout.decode().splitlines()
        self.assertEqual([l.split()[0] for l in lines], sim.ORDER)
        self.assertEqual(lines[sim.ORDER.index("qcloud")], "qcloud %s - - - no-address" % GONE)
        self.assertEqual(stale.stderr.decode().splitlines(),
                         ["tovrendi: 目标主机已无解析，可在 %s 中更换: H9 %s" % (self.conf, GONE)])
        # Every target resolves: the six lines and nothing on standard error.
        self.assertEqual(fine.returncode, 0, fine.stderr)
        self.assertEqual(len(fine.stdout.decode().splitlines()), 6)
        self.assertEqual(fine.stderr, b"")


if __name__ == "__main__":
    unittest.main()
