"""End to end: the provider check, the race, the counts and the status page
of the native tovrendi, against six simulated providers and a real resolver
(providers_sim.py), each test in network and mount namespaces of its own."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import headless_page
import hostile_dns
import providers_sim as sim
from console_e2e import exchange, wait_until

EXE = os.environ.get("TOVRENDI_EXE", "")
MISSING = sim.missing_tools()
if EXE and os.path.exists(EXE) and not MISSING:
    sim.enter_namespaces()
SKIP = (not EXE or not os.path.exists(EXE)) and "TOVRENDI_EXE not built" or (MISSING and "missing: " + ", ".join(MISSING))

ADDRESS = "127.0.0.249"
CHUNK = "/depot/731/chunk/0123456789abcdef0123456789abcdef01234567?q=1"
CLIENT_UA = "Valve/Steam HTTP Client 1.0 (e2e)"
MIB = 1024 * 1024
# baishan (the window's default) redirects H1, the ksyun target, among others.
CLIENT_HOST = sim.TARGETS["ksyun"]
# Every provider quick to answer: what is measured is then DNS alone.
FAST = {name: ["rate", 8 * MIB] for name in sim.ORDER}


def request(method, path, host=ADDRESS, headers=None, port=80, body=None):
    conn = http.client.HTTPConnection(ADDRESS, port, timeout=10)
    try:
        h = {"Host": host}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, r.read(), dict(r.getheaders())
    finally:
        conn.close()


def raw_exchange(data, expect_len):
    return exchange(80, data, expect_len)


def status():
    code, body, _ = request("GET", "/status.json")
    assert code == 200, code
    return json.loads(body)


def run_check(hosts_file, *extra, user=None):
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if user == "nobody" else []
    out = subprocess.run(prefix + [EXE, "--check", "--hosts-file", hosts_file] + list(extra),
                         capture_output=True, timeout=20)
    return out


class Serving:
    """tovrendi --start on port 80 (and 443), its output kept."""

    def __init__(self, hosts_file, provider="baishan", extra=()):
        self.log = tempfile.TemporaryFile()
        self.hosts_file = hosts_file
        self.proc = subprocess.Popen([EXE, "--provider", provider, "--start", "--hosts-file", hosts_file] + list(extra),
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def wait_serving(self):
        def up():
            if self.proc.poll() is not None:
                raise AssertionError("tovrendi ended: " + self.output())
            try:
                with open(self.hosts_file) as f:
                    written = "127.0.0.249 " in f.read()
                # Start is through once its lines are written and the page answers.
                return written and status()
            except OSError:
                return False
        wait_until(up, 20, "the status page")

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log.close()


def then_status(first_request):
    """first_request, then GET /status.json on the same connection: the
    server reads the second only after it has done with the first (its
    hooks included), so the status is what the first one left."""
    conn = http.client.HTTPConnection(ADDRESS, 80, timeout=10)
    try:
        method, path, headers = first_request
        conn.request(method, path, headers=headers)
        first = conn.getresponse()
        first.read()
        conn.request("GET", "/status.json", headers={"Host": ADDRESS})
        answer = conn.getresponse()
        return first.status, json.loads(answer.read())
    finally:
        conn.close()


def ask_dns(server, name):
    """The A records `server` gives for `name` (a query of our own)."""
    query = b"\x43\x21\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + hostile_dns.encode_name(name) + b"\x00\x01\x00\x01"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    try:
        s.sendto(query, (server, 53))
        data = s.recv(4096)
    finally:
        s.close()
    count = int.from_bytes(data[6:8], "big")
    out, pos = [], len(query)
    for _ in range(count):
        pos += 2  # a pointer to the question's name
        rtype, rdlen = int.from_bytes(data[pos:pos + 2], "big"), int.from_bytes(data[pos + 8:pos + 10], "big")
        pos += 10
        if rtype == 1:
            out.append(socket.inet_ntoa(data[pos:pos + 4]))
        pos += rdlen
    return out


def client_chunk_request():
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\nAccept: text/html,*/*;q=0.9\r\n\r\n"
            % (CHUNK, CLIENT_HOST, CLIENT_UA)).encode()


def race_done(timeout=45):
    return wait_until(lambda: (lambda s: s if s["race"]["state"] == "done" else None)(status()), timeout,
                      "the race to end")


def by_provider(rows):
    return {r["provider"]: r for r in rows}


@unittest.skipIf(SKIP, SKIP or "")
class CheckFromHere(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-check-")
        os.chmod(self.dir, 0o755)
        self.hosts = os.path.join(self.dir, "hosts")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_hosts(self, text):
        with open(self.hosts, "w") as f:
            f.write(text)
        os.chmod(self.hosts, 0o644)

    def test_six_lines_ranked_and_labelled_as_set_without_root_or_files(self):
        self.write_hosts("127.0.0.1 localhost\n")
        with sim.Providers():
            before = sorted(os.listdir(self.dir))
            started = time.monotonic()
            out = run_check(self.hosts, user="nobody")
            took = time.monotonic() - started
            self.assertEqual(sorted(os.listdir(self.dir)), before, "no file made, lock included")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertLess(took, 7.0, "the check ends within its 5 s")
        lines = out.stdout.decode().splitlines()
        self.assertEqual([l.split()[0] for l in lines], sim.ORDER)
        expected = {
            "ksyun": ("206", "ok"), "baishan": ("206", "ok"), "hicloud": ("206", "ok"),
            "wangsu": ("401", "token"), "qcloud": ("-", "refused"), "ali": ("-", "timeout"),
        }
        for line in lines:
            name, target, address, connect_ms, code, verdict = line.split()
            self.assertEqual(target, sim.TARGETS[name])
            self.assertEqual(address, sim.ADDRESSES[name], "asked of the resolver, not the hosts file")
            self.assertEqual((code, verdict), expected[name], line)
            if verdict in ("ok", "token", "timeout"):
                self.assertRegex(connect_ms, r"^\d+$")
            else:
                self.assertEqual(connect_ms, "-")

    def test_user_lines_count_and_our_own_lines_never_do(self):
        # ksyun's target pointed at hicloud's server by a line of the user's;
        # the program's own loopback line for baishan's target is no user line.
        self.write_hosts("127.0.0.1 localhost\n"
                         "# 127.0.0.15 " + sim.TARGETS["hicloud"] + "\n"
                         "127.0.0.13 other.example " + sim.TARGETS["ksyun"] + " # mine\n"
                         "127.0.0.249 " + sim.TARGETS["baishan"] + "\n"
                         "127.0.0.14 x" + sim.TARGETS["wangsu"] + "\n")
        with sim.Providers() as providers:
            out = run_check(self.hosts, "--json")
            seen = providers.requests["ksyun"] + providers.requests["hicloud"]
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = json.loads(out.stdout)
        self.assertEqual([r["provider"] for r in rows], sim.ORDER)
        self.assertEqual(set(rows[0]), {"provider", "target", "address", "connect_ms", "http_status", "verdict",
                                          "resolver_reads_hosts"})
        got = by_provider(rows)
        self.assertEqual(got["ksyun"]["address"], "127.0.0.13")
        self.assertEqual(got["baishan"]["address"], sim.ADDRESSES["baishan"])
        self.assertEqual(got["hicloud"]["address"], sim.ADDRESSES["hicloud"], "a comment is no line")
        self.assertEqual(got["wangsu"]["address"], sim.ADDRESSES["wangsu"], "a host field must match exactly")
        self.assertEqual(got["qcloud"]["connect_ms"], None)
        self.assertEqual(got["qcloud"]["http_status"], None)
        self.assertEqual(got["ali"]["verdict"], "timeout")
        # The request the check makes: the target host, one byte, path "/".
        asked = [r for r in seen if r["headers"].get("host") == sim.TARGETS["ksyun"]]
        self.assertEqual(len(asked), 1)
        self.assertEqual(asked[0]["path"], "/")
        self.assertEqual(asked[0]["headers"]["range"], "bytes=0-0")

    def test_no_address_when_the_resolver_has_none(self):
        self.write_hosts("")
        with sim.Providers(unresolved=["qcloud"]):
            out = run_check(self.hosts, "--json")
            self.assertEqual(out.returncode, 0, out.stderr)
        rows = by_provider(json.loads(out.stdout))
        self.assertEqual(rows["ksyun"]["verdict"], "ok")
        self.assertEqual(rows["qcloud"], {"provider": "qcloud", "target": sim.TARGETS["qcloud"], "address": None,
                                          "connect_ms": None, "http_status": None, "verdict": "no-address",
                                          "resolver_reads_hosts": False})


# What the check says when DNS (a server of the test's own, hostile_dns.py)
# answers every name so.
HOSTILE_CASES = [
    ("ok", "ok"), ("nxdomain", "no-address"), ("nodata", "no-address"), ("servfail", "dns-error"),
    ("refused", "dns-error"), ("silent", "dns-timeout"), ("tc-then-tcp", "ok"), ("tc-tcp-silent", "dns-timeout"),
    ("loop", "dns-error"), ("cut", "dns-error"), ("other-name", "dns-error"), ("other-owner", "dns-error"),
    ("many", "ok"), ("big", "ok"), ("chain20", "ok"),
]


@unittest.skipIf(SKIP, SKIP or "")
class HostileResolver(unittest.TestCase):
    def test_each_case_gets_its_verdict_and_the_check_ends_within_5_s(self):
        d = tempfile.mkdtemp(prefix="tovrendi-hostile-")
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        addresses = {sim.TARGETS[n]: sim.ADDRESSES[n] for n in sim.ORDER}
        lines = []
        try:
            for case, verdict in HOSTILE_CASES:
                with self.subTest(case=case):
                    dns = hostile_dns.HostileDns(sim.DNS_ADDRESS, default=case, addresses=addresses)
                    with sim.Providers(FAST, dns=dns) as providers:
                        started = time.monotonic()
                        out = run_check(hosts, "--json")
                        took = time.monotonic() - started
                        asked = providers.dns_queries()
                    self.assertEqual(out.returncode, 0, out.stderr)
                    rows = by_provider(json.loads(out.stdout))
                    lines.append("%-14s %-12s %.2f s" % (case, rows["ksyun"]["verdict"], took))
                    self.assertEqual({r["verdict"] for r in rows.values()}, {verdict}, case)
                    for name, row in rows.items():
                        self.assertEqual(row["address"], sim.ADDRESSES[name] if verdict == "ok" else None, case)
                    self.assertEqual(sorted(set(asked)), sorted(sim.TARGETS.values()), "each target asked")
                    self.assertLess(took, 5.0, "%s: the check ends within 5 s" % case)
        finally:
            shutil.rmtree(d, ignore_errors=True)
            # The figures, for whoever reads the run.
            print("\n".join(["case           verdict      check"] + lines), file=sys.stderr)


@unittest.skipIf(SKIP, SKIP or "")
class OnlyTheClientStartsTheRace(unittest.TestCase):
    def test_another_tools_chunk_makes_no_connection_and_the_clients_races(self):
        d = tempfile.mkdtemp(prefix="tovrendi-client-")
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        curl_chunk = "/depot/9/chunk/c0ffee"
        try:
            with sim.Providers(FAST) as providers:
                program = Serving(hosts)
                try:
                    program.wait_serving()
                    code, after_curl = then_status(("GET", curl_chunk, {"Host": CLIENT_HOST, "User-Agent": "curl/7.88.1"}))
                    self.assertEqual(code, 301)
                    self.assertEqual(after_curl["race"]["state"], "waiting", "curl's chunk starts no race")
                    self.assertEqual(providers.connections(), {n: 0 for n in sim.ORDER}, "no connection of ours")
                    raw_exchange(client_chunk_request(), 200)
                    done = race_done()
                    seen = providers.connections()
                finally:
                    program.end()
        finally:
            shutil.rmtree(d, ignore_errors=True)
        self.assertEqual(done["race"]["path"], CHUNK.split("?")[0] + "?\u2026", "the client's chunk, not curl's")
        for name in sim.ORDER:
            self.assertGreater(seen[name], 0, name)
        self.assertEqual(done["race"]["fastest"] in sim.ORDER, True)


@unittest.skipIf(SKIP, SKIP or "")
class NoMeasure(unittest.TestCase):
    def test_no_query_and_no_connection_of_its_own_while_it_serves(self):
        d = tempfile.mkdtemp(prefix="tovrendi-nomeasure-")
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        try:
            with sim.Providers(FAST) as providers:
                program = Serving(hosts, extra=["--no-measure"])
                try:
                    program.wait_serving()
                    answer = raw_exchange(client_chunk_request(), 200)
                    code, after = then_status(("GET", CHUNK, {"Host": CLIENT_HOST, "User-Agent": CLIENT_UA}))
                    token = status_token()
                    race, _, _ = request("POST", "/race", headers={"X-Race-Token": token, "Origin": "http://" + ADDRESS})
                    connections = providers.connections()
                    queries = providers.dns_queries()
                finally:
                    program.end()
        finally:
            shutil.rmtree(d, ignore_errors=True)
        self.assertTrue(answer.startswith(b"HTTP/1.1 301 "), answer)
        self.assertEqual(code, 301)
        self.assertFalse(after["measure"])
        self.assertEqual(after["race"]["state"], "waiting", "no race")
        self.assertEqual(after["https"]["listener"], "off", "no HTTPS listener")
        self.assertEqual(race, 409, "the page's button starts none either")
        self.assertEqual(connections, {n: 0 for n in sim.ORDER})
        self.assertEqual(queries, [], "the resolver was asked nothing, not even at Start")


@unittest.skipIf(SKIP, SKIP or "")
class ResolverThatReadsTheHostsFile(unittest.TestCase):
    def test_while_serving_the_check_and_the_race_use_what_start_remembered(self):
        # A dnsmasq in front that answers from the folder of the hosts file
        # the program edits, as a desktop's resolver answers from /etc/hosts.
        d = tempfile.mkdtemp(prefix="tovrendi-stub-")
        os.chmod(d, 0o755)
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        try:
            with sim.Providers(reads_hosts=d) as providers:
                program = Serving(hosts)
                try:
                    program.wait_serving()
                    with open(hosts) as f:
                        written = f.read().splitlines()
                    ours = {n for n in sim.ORDER if "127.0.0.249 " + sim.TARGETS[n] in written}
                    self.assertTrue(ours, "Start pointed some targets at us")
                    one = sim.TARGETS[sorted(ours)[0]]
                    wait_until(lambda: ask_dns(sim.HOSTS_DNS_ADDRESS, one) == ["127.0.0.249"], 10,
                               "the resolver to answer from the hosts file")
                    raw_exchange(client_chunk_request(), 200)
                    done = race_done()
                    cli = run_check(hosts, "--json")
                finally:
                    program.end()
        finally:
            shutil.rmtree(d, ignore_errors=True)
        check = by_provider(done["check"])
        for name in sim.ORDER:
            self.assertEqual(check[name]["address"], sim.ADDRESSES[name], name)
            self.assertEqual(check[name]["resolver_reads_hosts"], name in ours, name)
        race = by_provider(done["race"]["results"])
        self.assertEqual(done["race"]["fastest"], "ksyun")
        self.assertEqual({n: race[n]["verdict"] for n in sim.ORDER},
                         {"ksyun": "ok", "baishan": "ok", "hicloud": "ok",
                          "wangsu": "refused", "qcloud": "refused", "ali": "timeout"})
        # Nothing of the race came to us: the only request counted is the client's.
        counted = sum(c["redirected"] + c["passed"] for c in done["requests"].values())
        self.assertEqual(counted, 1, done["requests"])
        # Another copy remembers nothing: for those names DNS gives only ours.
        rows = by_provider(json.loads(cli.stdout))
        for name in ours:
            self.assertEqual((rows[name]["verdict"], rows[name]["address"], rows[name]["resolver_reads_hosts"]),
                             ("dns-error", None, True), name)


@unittest.skipIf(SKIP, SKIP or "")
class RaceAndPage(unittest.TestCase):
    """One serving run; each test looks at one side of it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tovrendi-race-")
        cls.hosts = os.path.join(cls.dir, "hosts")
        with open(cls.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        cls.program = None
        cls.providers = sim.Providers().__enter__()
        try:
            cls.program = Serving(cls.hosts)
            cls.program.wait_serving()
            cls.first = status()
            cls.answer = raw_exchange(client_chunk_request(), 200)
            cls.done = race_done()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.program:
            cls.program.end()
        cls.providers.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_client_gets_its_301_and_the_race_ranks_as_set(self):
        self.assertTrue(self.answer.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), self.answer)
        self.assertIn(b"Location: http://" + sim.TARGETS["baishan"].encode() + CHUNK.encode() + b"\r\n", self.answer)
        self.assertEqual(self.first["race"]["state"], "waiting")
        race = self.done["race"]
        self.assertEqual(race["path"], CHUNK.split("?")[0] + "?\u2026", "the query (a token, maybe) never shown")
        self.assertEqual(race["fastest"], "ksyun")
        rows = race["results"]
        self.assertEqual([r["provider"] for r in rows], sim.ORDER, "one result each, the serving one included")
        got = by_provider(rows)
        verdicts = {name: got[name]["verdict"] for name in sim.ORDER}
        self.assertEqual(verdicts, {"ksyun": "ok", "baishan": "ok", "hicloud": "ok",
                                    "wangsu": "refused", "qcloud": "refused", "ali": "timeout"})
        for name in ("ksyun", "baishan", "hicloud"):
            self.assertEqual(got[name]["http_status"], 206)
            self.assertEqual(got[name]["bytes"], sim.CHUNK_SIZE)
        self.assertEqual(got["wangsu"]["http_status"], 401)
        self.assertGreater(got["ksyun"]["bytes_per_s"], 2 * got["baishan"]["bytes_per_s"])
        self.assertGreater(got["baishan"]["bytes_per_s"], 2 * got["hicloud"]["bytes_per_s"])
        # The one that never answers is given up at 4 s.
        self.assertGreaterEqual(got["ali"]["seconds"], 3.9)
        self.assertLessEqual(got["ali"]["seconds"], 4.5)

    def test_each_provider_was_asked_for_the_clients_own_chunk(self):
        for name in ("ksyun", "baishan", "hicloud", "wangsu"):
            raced = [r for r in self.providers.requests[name] if r["headers"].get("range") == "bytes=0-1048575"]
            self.assertEqual(len(raced), 1, name)
            self.assertEqual(raced[0]["path"], CHUNK)
            self.assertEqual(raced[0]["headers"]["host"], sim.TARGETS[name])
            self.assertEqual(raced[0]["headers"]["user-agent"], CLIENT_UA)
        # The check before it used the same path, with one byte.
        checked = [r for r in self.providers.requests["ksyun"] if r["headers"].get("range") == "bytes=0-0"]
        self.assertTrue(checked and checked[-1]["path"] == CHUNK)
        self.assertEqual(by_provider(self.done["check"])["wangsu"]["verdict"], "token")

    def test_counts_per_host(self):
        raw_exchange(b"GET /x HTTP/1.1\r\nHost: unhandled.example\r\n\r\n", 10)
        s = status()
        self.assertEqual(s["provider"], "baishan")
        self.assertEqual(s["target"], sim.TARGETS["baishan"])
        def counts(host):
            r = dict(s["requests"][host])
            return r, r.pop("last_minute")
        # The other tests of the class send the client's chunk too; the
        # request just sent is the only one of its row, and of this minute.
        total, minute = counts(CLIENT_HOST)
        self.assertGreaterEqual(total["redirected"], 1)
        self.assertEqual(total["passed"], 0)
        self.assertLessEqual(minute["redirected"], total["redirected"])
        self.assertEqual(counts("(other)"), ({"redirected": 0, "passed": 1}, {"redirected": 0, "passed": 1}))
        self.assertEqual(counts(sim.TARGETS["baishan"]), ({"redirected": 0, "passed": 0}, {"redirected": 0, "passed": 0}))
        self.assertEqual(s["version"], "1.5.0")
        for key in ("started_at", "now"):
            self.assertRegex(s[key], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertLessEqual(s["started_at"], s["now"])

    def test_https_attempts_are_counted_per_host_and_never_answered(self):
        self.assertEqual(status()["https"]["listener"], "listening")
        host = sim.TARGETS["qcloud"]
        out = subprocess.run(["curl", "-s", "-k", "--max-time", "5", "https://%s/" % host,
                              "--resolve", "%s:443:%s" % (host, ADDRESS)], capture_output=True)
        self.assertNotEqual(out.returncode, 0, "no TLS answer")
        s = wait_until(lambda: (lambda s: s if s["https"]["attempts"].get(host) else None)(status()), 5,
                       "the attempt to be counted")
        self.assertEqual(s["https"]["attempts"][host], 1)

    def test_the_page_is_only_for_our_own_host(self):
        code, body, headers = request("GET", "/")
        self.assertEqual(code, 200)
        self.assertIn("text/html", headers["Content-Type"])
        self.assertNotIn(b"http://", body.replace(b"http-equiv", b""), "no outside resources")
        code, _, _ = request("GET", "/", host=ADDRESS + ":80")
        self.assertEqual(code, 200, "with the port too")
        for method, path in (("GET", "/nothing"), ("PUT", "/"), ("GET", "/race"), ("HEAD", "/status.json")):
            code, _, _ = request(method, path)
            self.assertEqual(code, 404, (method, path))
        # A handled host asking for "/" gets its 301, as before.
        got = raw_exchange(b"GET / HTTP/1.1\r\nHost: " + CLIENT_HOST.encode() + b"\r\n\r\n", 100)
        self.assertTrue(got.startswith(b"HTTP/1.1 301 "), got)
        # A foreign host gets its chunk back, as before.
        foreign = b"GET / HTTP/1.1\r\nHost: 127.0.0.2490\r\n\r\n"
        self.assertEqual(raw_exchange(foreign, len(foreign)), foreign)

    def test_race_again_needs_the_token_and_the_pages_origin(self):
        token = status_token()
        origin = "http://" + ADDRESS
        cases = [
            ({}, 403),
            ({"X-Race-Token": token}, 403),
            ({"X-Race-Token": token, "Origin": "http://evil.example"}, 403),
            ({"X-Race-Token": "0" * len(token), "Origin": origin}, 403),
        ]
        for headers, want in cases:
            code, _, _ = request("POST", "/race", headers=headers)
            self.assertEqual(code, want, headers)
        self.assertEqual(status()["race"]["state"], "done", "a refused POST starts nothing")
        code, _, _ = request("POST", "/race", headers={"X-Race-Token": token, "Origin": origin})
        self.assertEqual(code, 202)
        code, _, _ = request("POST", "/race", headers={"X-Race-Token": token, "Origin": origin})
        self.assertEqual(code, 409, "no second race while one runs")
        self.assertEqual(status()["race"]["state"], "running")
        again = race_done()
        self.assertEqual(again["race"]["fastest"], "ksyun")

    @unittest.skipUnless(headless_page.chromium(), "chromium is not installed")
    def test_a_real_browser_shows_the_two_answers_first_in_each_language_and_size(self):
        race_done()
        keep = os.environ.get("TOVRENDI_KEEP_SCREENSHOTS")  # a folder for the README's pictures
        languages = [("zh-CN", "zh-CN,zh;q=0.9", "Steam 正在经过 Tovrendi", "最快：金山云"),
                     ("en", "en-US,en;q=0.9", "Steam goes through Tovrendi", "Fastest: ksyun")]
        with headless_page.HeadlessPage() as page:
            for lang, accept, steam_says, fastest_says in languages:
                for width, height in ((1280, 800), (390, 844), (360, 740)):
                    where = "%s at %dx%d" % (lang, width, height)
                    page.open("http://%s/" % ADDRESS, width, height, accept)
                    self.assertEqual(page.eval("document.documentElement.lang"), lang, where)
                    for answer in ("steam", "fastest"):
                        top, bottom, screen = page.eval(
                            "(function (e) { var r = e.getBoundingClientRect(); return [r.top, r.bottom, innerHeight]; })"
                            "(document.getElementById('%s'))" % answer)
                        self.assertGreaterEqual(top, 0, where)
                        self.assertLessEqual(bottom, screen, "%s: #%s below the first screen" % (where, answer))
                    self.assertIn(steam_says, page.eval("document.getElementById('steam').textContent"), where)
                    self.assertIn(fastest_says, page.eval("document.getElementById('fastest').textContent"), where)
                    self.assertLessEqual(page.eval("document.documentElement.scrollWidth"), width,
                                         where + ": the page scrolls sideways")
                    # The page's own /status.json at most: nothing from elsewhere.
                    fetched = page.eval("performance.getEntriesByType('resource').map(function (e) { return e.name; })")
                    self.assertEqual([u for u in fetched if u != "http://%s/status.json" % ADDRESS], [], where)
                    if keep and lang == "zh-CN" and width != 360:
                        page.screenshot(os.path.join(keep, "status-page-%dx%d.png" % (width, height)))

    @unittest.skipUnless(headless_page.chromium(), "chromium is not installed")
    def test_a_count_that_changes_shows_within_3_s_without_a_reload(self):
        race_done()
        with headless_page.HeadlessPage() as page:
            page.open("http://%s/" % ADDRESS, 1280, 800, "en-US,en;q=0.9")
            page.eval("window.sameDocument = 'yes'")
            total = sum(r["redirected"] for r in status()["requests"].values())
            raw_exchange(client_chunk_request(), 200)
            want = "%s requests redirected" % "{:,}".format(total + 1)
            started = time.monotonic()
            shown = ""
            while time.monotonic() - started < 3.0:
                shown = page.eval("document.getElementById('steam').textContent")
                if want in shown:
                    break
                time.sleep(0.1)
            self.assertIn(want, shown, "the new count within 3 s")
            self.assertEqual(page.eval("window.sameDocument"), "yes", "updated in place, not reloaded")
            # The script drew the rest as the server does.
            self.assertEqual(page.eval("document.querySelectorAll('#race tbody tr').length"), len(sim.ORDER))
            self.assertEqual(page.eval("document.querySelectorAll('#check tbody tr').length"), len(sim.ORDER))
            self.assertIn("Fastest: ksyun", page.eval("document.getElementById('fastest').textContent"))
            self.assertEqual(page.eval("document.querySelector('#fastest button.use').dataset.provider"), "ksyun")

    @unittest.skipUnless(headless_page.chromium(), "chromium is not installed")
    def test_the_pages_button_switches_to_the_fastest_and_the_page_follows(self):
        race_done()
        with headless_page.HeadlessPage() as page:
            page.open("http://%s/" % ADDRESS, 390, 844, "en-US,en;q=0.9")
            page.eval("document.querySelector('#fastest button.use').click()")
            wait_until(lambda: status()["provider"] == "ksyun", 10, "the switch to ksyun")
            wait_until(lambda: "Now using ksyun" in page.eval("document.getElementById('switch').textContent"), 5,
                       "the page to say so")
            # The next update draws it: the fastest is in effect, so no button.
            wait_until(lambda: page.eval("document.querySelector('#fastest button.use')") is None, 5,
                       "the button to go")
            self.assertIn("Current: ksyun", page.eval("document.getElementById('fastest').textContent"))
        # A chunk for a host ksyun redirects (not its own) now goes to ksyun's.
        answer = raw_exchange(client_chunk_request().replace(CLIENT_HOST.encode(), sim.TARGETS["baishan"].encode()),
                              200)
        self.assertIn(b"Location: http://" + sim.TARGETS["ksyun"].encode() + CHUNK.encode() + b"\r\n", answer)
        # Back as the other tests of the class have it.
        token = status_token()
        code, body, _ = request("POST", "/provider", headers={
            "X-Race-Token": token, "Origin": "http://" + ADDRESS,
            "Content-Type": "application/x-www-form-urlencoded"}, body=b"radio=baishan")
        self.assertEqual((code, body), (200, b'{"provider":"baishan"}'))

    @unittest.skipUnless(headless_page.chromium(), "chromium is not installed")
    def test_with_scripts_off_the_page_still_shows_everything(self):
        race_done()
        with headless_page.HeadlessPage() as page:
            page.open("http://%s/" % ADDRESS, 390, 844, "zh-CN", scripts=False)
            html = page.html()
        self.assertIn("Steam 正在经过 Tovrendi：已重定向", html)
        self.assertIn('<table id="race">', html)
        self.assertIn("金山云", html)
        self.assertIn('data-provider="ksyun">换用</button>', html)


def status_token():
    _, body, _ = request("GET", "/")
    marker = b'<meta name="race-token" content="'
    start = body.index(marker) + len(marker)
    return body[start:body.index(b'"', start)].decode()


@unittest.skipIf(SKIP, SKIP or "")
class UserLinesWhileServing(unittest.TestCase):
    def test_a_line_start_took_out_still_says_where_its_provider_goes(self):
        # baishan redirects ksyun's target, so Start takes the user's line
        # for it out; picked, ksyun would keep it and Steam would go there.
        d = tempfile.mkdtemp(prefix="tovrendi-lines-")
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.12 %s\n" % sim.TARGETS["ksyun"])
        try:
            with sim.Providers():
                program = Serving(hosts)
                try:
                    program.wait_serving()

                    def written():
                        with open(hosts) as f:
                            text = f.read()
                        return text if "127.0.0.249" in text else None
                    self.assertNotIn("127.0.0.12", wait_until(written, 20, "the hosts lines"), "Start took it out")
                    raw_exchange(client_chunk_request(), 200)
                    done = race_done()
                    cli = run_check(hosts, "--json")
                finally:
                    program.end()
        finally:
            shutil.rmtree(d, ignore_errors=True)
        self.assertEqual(by_provider(done["check"])["ksyun"]["address"], "127.0.0.12")
        self.assertEqual(by_provider(done["check"])["baishan"]["address"], sim.ADDRESSES["baishan"])
        self.assertEqual(by_provider(done["race"]["results"])["ksyun"]["verdict"], "ok")
        self.assertEqual(by_provider(json.loads(cli.stdout))["ksyun"]["address"], "127.0.0.12", "--check too")


@unittest.skipIf(SKIP, SKIP or "")
class TrafficCaps(unittest.TestCase):
    def test_a_body_that_never_ends_stops_at_1_mib_and_4_s(self):
        d = tempfile.mkdtemp(prefix="tovrendi-caps-")
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        # 443 taken first: the listener says so and the rest goes on.
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind((ADDRESS, 443))
        taken.listen(1)
        behaviours = {"ksyun": ["endless", 0], "baishan": ["endless", 64 * 1024]}
        try:
            with sim.Providers(behaviours) as providers:
                program = Serving(hosts)
                try:
                    program.wait_serving()
                    self.assertEqual(status()["https"]["listener"], "port taken")
                    raw_exchange(client_chunk_request(), 200)
                    got = by_provider(race_done()["race"]["results"])
                finally:
                    program.end()
        finally:
            taken.close()
            shutil.rmtree(d, ignore_errors=True)
        self.assertEqual(got["ksyun"]["bytes"], MIB, "stopped at 1 MiB")
        self.assertEqual(got["ksyun"]["verdict"], "ok")
        self.assertLess(got["ksyun"]["seconds"], 4.0)
        # Too slow for 1 MiB in 4 s: cut at the deadline, no whole answer
        # and so no rate; what came is still said.
        self.assertEqual(got["baishan"]["verdict"], "timeout")
        self.assertEqual(got["baishan"]["reason"], "too slow")
        self.assertIsNone(got["baishan"]["bytes_per_s"])
        self.assertGreater(got["baishan"]["bytes"], 64 * 1024)
        self.assertLess(got["baishan"]["bytes"], 512 * 1024)
        self.assertGreaterEqual(got["baishan"]["seconds"], 3.9)
        self.assertLessEqual(got["baishan"]["seconds"], 4.5)


CHUNKED = "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
RANGED = "HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
# A local service a redirect must never reach, and a port a download never uses.
LOCAL_SERVICE = ("127.0.0.1", 9999)
OTHER_PORT = 8080

# Hostile providers, five at a time beside one that serves (hicloud): what
# each sends, and the verdict and reason its race result must show. None:
# the reason is not looked at.
HOSTILE = [
    [
        ("endless zeros", ["raw", CHUNKED, "0", "close"], "error", "bad framing"),
        ("endless blanks", ["raw", CHUNKED + "1", " ", "close"], "error", "bad framing"),
        ("endless extension", ["raw", CHUNKED + "1;", "a", "close"], "error", "bad framing"),
        ("1-byte chunks", ["raw", CHUNKED, "1\r\nx\r\n", "close"], "error", "over its share"),
        ("10 GB length", ["raw", RANGED % (10 << 30), "c" * 4096, "close"], "ok", None),
    ],
    [
        ("endless headers", ["raw", "HTTP/1.1 206 Partial Content\r\n", "X-Pad: aaaaaaaaaaaaaaaa\r\n", "close"],
         "error", "head too long"),
        ("endless status line", ["raw", "HTTP/1.1 206 ", "Partial", "close"], "error", "head too long"),
        ("cut by close", ["raw", RANGED % MIB + "c" * 100000, "", "close"], "error", "cut short"),
        ("cut by reset", ["raw", RANGED % MIB + "c" * 50000, "", "reset"], "error", "cut short"),
        ("broken chunk", ["raw", CHUNKED + "10\r\n0123456789abcdefXX\r\n0\r\n\r\n", "", "close"], "error",
         "bad framing"),
    ],
    [
        ("redirect to us", ["redirect", "http://127.0.0.249/"], "error", "redirect to our own address"),
        ("redirect to a local service", ["redirect", "http://%s:%d/depot/1/chunk/ab" % LOCAL_SERVICE], "error",
         "redirect to another port"),
        ("redirect to a private address", ["redirect", "http://10.1.2.3/depot/1/chunk/ab"], "error",
         "redirect into local space"),
        ("redirect to another port", ["redirect", "http://%s:%d/depot/1/chunk/ab" % (sim.TARGETS["hicloud"], OTHER_PORT)],
         "error", "redirect to another port"),
        # Its own name, resolved as the check resolves it: again and again.
        ("redirect loop", ["redirect", "http://%s/depot/1/chunk/ab" % sim.TARGETS["ali"]], "error",
         "too many redirects"),
    ],
]
HOSTILE_SLOTS = [n for n in sim.ORDER if n != "hicloud"]
# Each provider's share: its 1 MiB of body and 64 KiB for heads and framing.
SHARE = MIB + 64 * 1024


def start_race_again():
    code, _, _ = request("POST", "/race", headers={"X-Race-Token": status_token(), "Origin": "http://" + ADDRESS})
    assert code == 202, code


def listener(address):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(address)
    s.listen(16)
    s.setblocking(False)
    return s


@unittest.skipIf(SKIP, SKIP or "")
class HostileProviders(unittest.TestCase):
    """One serving run, one race per group of five hostile providers."""

    def test_each_ends_within_its_bounds_with_its_reason_and_the_others_are_measured(self):
        d = tempfile.mkdtemp(prefix="tovrendi-hostile-")
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        # Where two of the redirects point: nothing may arrive there.
        local = listener(LOCAL_SERVICE)
        other = listener((sim.ADDRESSES["hicloud"], OTHER_PORT))
        results = []
        program = None
        try:
            for i, group in enumerate(HOSTILE):
                behaviours = {"hicloud": ["rate", 8 * MIB]}
                behaviours.update({slot: case[1] for slot, case in zip(HOSTILE_SLOTS, group)})
                with sim.Providers(behaviours):
                    if program is None:
                        program = Serving(hosts)
                        program.wait_serving()
                        raw_exchange(client_chunk_request(), 200)
                    else:
                        start_race_again()
                    # The race before it may still show: wait for this one to run.
                    wait_until(lambda: status()["race"]["state"] == "running" or i == 0, 10, "the race to start")
                    started = time.monotonic()
                    done = race_done(60)
                    took = time.monotonic() - started
                results.append((group, by_provider(done["race"]["results"]), done["race"]["fastest"], took))
        finally:
            if program:
                program.end()
            shutil.rmtree(d, ignore_errors=True)
        for s, what in ((local, "the local service"), (other, "the other port")):
            with self.assertRaises(BlockingIOError, msg=what + " was reached"):
                s.accept()
            s.close()
        report = []
        try:
            self.check_hostile(results, report)
        finally:
            print("\nhostile providers (bytes read, seconds, verdict, reason):\n" + "\n".join(report))

    def check_hostile(self, results, report):
        for group, got, fastest, took in results:
            total = 0
            for slot, (name, _, verdict, reason) in zip(HOSTILE_SLOTS, group):
                r = got[slot]
                total += r["wire_bytes"]
                report.append("%-30s %9d bytes %6.3f s %-7s %s" % (name, r["wire_bytes"], r["seconds"], r["verdict"],
                                                                 r["reason"]))
                self.assertEqual(r["verdict"], verdict, (name, r))
                if reason is not None:
                    self.assertEqual(r["reason"], reason, (name, r))
                if verdict == "ok":
                    self.assertEqual(r["bytes"], MIB, name)
                    self.assertIsNone(r["reason"], name)
                else:
                    self.assertIsNone(r["bytes_per_s"], (name, "never ranked"))
                self.assertLessEqual(r["wire_bytes"], SHARE, name)
                self.assertLessEqual(r["seconds"], 4.5, name)
            good = got["hicloud"]
            total += good["wire_bytes"]
            self.assertEqual((good["verdict"], good["bytes"]), ("ok", sim.CHUNK_SIZE), "still measured")
            self.assertLessEqual(total, 7 * MIB)
            self.assertLess(took, 6 * 4.5, "the six providers' time")
            self.assertEqual(got[fastest]["verdict"], "ok", "only a whole answer is ranked")


@unittest.skipIf(SKIP, SKIP or "")
class Keys(unittest.TestCase):
    @unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
    def test_about_t_and_the_status_line_on_a_terminal(self):
        d = tempfile.mkdtemp(prefix="tovrendi-keys-")
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        tmux = ["tmux", "-L", "tovrendi-probe-%d" % os.getpid(), "-f", "/dev/null"]

        def screen():
            return subprocess.run(tmux + ["capture-pane", "-p", "-J", "-S", "-300"], capture_output=True,
                                  env=env).stdout.decode("utf-8", "replace")

        def keys(*k):
            subprocess.run(tmux + ["send-keys"] + list(k), check=True, env=env)

        def seen(text, what):
            wait_until(lambda: text in screen(), 20, what)

        try:
            with sim.Providers():
                subprocess.run(tmux + ["new-session", "-d", "-x", "200", "-y", "60",
                                       "'%s' --hosts-file '%s'; sleep 30" % (EXE, hosts)], check=True, env=env)
                seen("[Enter]", "the start-up tip")
                keys("Enter")
                seen("2 (*) 白山云", "the window")
                # About before Start: the check in a box, with the page's address.
                keys("a")
                seen("Tips: ksyun %s %s " % (sim.TARGETS["ksyun"], sim.ADDRESSES["ksyun"]), "the check's box")
                seen("http://127.0.0.249/", "the page's address in the box")
                self.assertIn("ali %s %s" % (sim.TARGETS["ali"], sim.ADDRESSES["ali"]), screen())
                keys("Enter")
                keys("s")
                seen("Tovrendi启动成功", "the success box")
                keys("Enter")
                seen("- (*) 白山云", "serving")
                keys("t")
                seen("  ali %s %s" % (sim.TARGETS["ali"], sim.ADDRESSES["ali"]), "the check's table")
                table = screen()
                self.assertIn("provider check:", table)
                self.assertIn("  wangsu %s %s" % (sim.TARGETS["wangsu"], sim.ADDRESSES["wangsu"]), table)
                self.assertRegex(table, r"  qcloud \S+ 127\.0\.0\.15 - - refused")
                raw_exchange(client_chunk_request(), 200)
                seen("fastest ksyun", "the fastest provider on the status line")
                keys("q")
                seen("hosts file restored", "the end")
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, env=env)
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
