#!/usr/bin/env python3
"""One box for the whole home, on a LAN of namespaces of our own.

A bridge joins four network namespaces with private addresses that exist
only there: a router running the home's DNS server (Debian's dnsmasq, given
the lines `tovrendi --dns-config dnsmasq` prints, or unbound, given the
`unbound` lines) with an upstream behind it that knows every CDN name, IPv4
and IPv6 alike; a box running `tovrendi --lan`; and two PCs whose
/etc/resolv.conf names the router. The PCs ask by name, as Steam does:
every redirected host must resolve to the box and to no IPv6 address, a
chunk request must get the 301 to the provider's target, and the target
must resolve upstream. The box runs with /etc under an overlay, so the test
sees whether it wrote anything there.

Everything runs inside a network and mount namespace this test makes for
itself; every process it starts dies with it (PR_SET_PDEATHSIG), and the
namespaces go with their last process.
"""
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

EXE = os.environ.get("TOVRENDI_EXE", "")
NS_MARK = "TOVRENDI_LAN_NS"
PROVIDER = "baishan"
NET = "10.249.%d" % (os.getpid() % 200 + 10)  # one /24 per run, inside our namespace only
ROUTER, BOX, PC1, PC2, OUTSIDE = NET + ".1", NET + ".2", NET + ".11", NET + ".12", NET + ".254"
UPSTREAM = "127.0.0.2"  # the router's upstream, on the router's own loopback
STEP = 10  # seconds any one wait may take

# The program's host table, H1..H10; the upstream knows them all.
HOSTS = [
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
TARGET = "st.dl.eccdnx.com"  # baishan's
REDIRECTED = [HOSTS[i - 1] for i in (2, 3, 1, 7, 9, 8, 10)]  # baishan's, in its order


def upstream_v4(host):
    return "%s.%d" % (NET, 100 + HOSTS.index(host))


def upstream_v6(host):
    return "fd49::%d" % (100 + HOSTS.index(host))


def missing_tools():
    missing = []
    if os.geteuid() != 0:
        missing.append("root (for the namespaces)")
    if not EXE or not os.access(EXE, os.X_OK):
        missing.append("TOVRENDI_EXE")
    for tool in ("unshare", "nsenter", "ip", "mount"):
        if not shutil.which(tool):
            missing.append(tool)
    for tool in ("dnsmasq", "unbound", "unbound-checkconf"):
        if not (shutil.which(tool) or os.path.exists("/usr/sbin/" + tool)):
            missing.append(tool)
    return missing


def sbin(tool):
    return shutil.which(tool) or "/usr/sbin/" + tool


def enter_namespace():
    """Re-runs this process in a network and mount namespace of its own."""
    if os.environ.get(NS_MARK) == str(os.getpid()):
        return
    if os.environ.get(NS_MARK) == "child":
        os.environ[NS_MARK] = str(os.getpid())
        return
    env = dict(os.environ, **{NS_MARK: "child"})
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--propagation", "private", "--",
                           sys.executable] + sys.orig_argv[1:], env)


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, timeout=STEP, capture_output=True, text=True, **kw)


class Node:
    """A namespace on the bridge: its own network and mounts, held open by
    a process that dies with the test."""

    def __init__(self, lan, name, address):
        self.name, self.address = name, address
        self.holder = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private", "--",
                                        "sleep", "600"], preexec_fn=_die_with_parent)
        # The namespaces exist once unshare has exec'd sleep.
        deadline = time.monotonic() + STEP
        while os.readlink("/proc/%d/exe" % self.holder.pid).endswith("unshare"):
            if time.monotonic() > deadline:
                raise RuntimeError("namespace for %s did not come up" % name)
            time.sleep(0.01)
        veth = "%s%s" % (lan.prefix, name)
        run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", str(self.holder.pid)])
        run(["ip", "link", "set", veth, "master", lan.bridge, "up"])
        self.sh("ip link set lo up && ip addr add %s/24 dev eth0 && ip link set eth0 up" % address)

    def enter(self, cmd):
        return ["nsenter", "--target", str(self.holder.pid), "--net", "--mount", "--"] + cmd

    def sh(self, script):
        return run(self.enter(["sh", "-ec", script]))

    def start(self, cmd, **kw):
        return subprocess.Popen(self.enter(cmd), preexec_fn=_die_with_parent, **kw)

    def close(self):
        self.holder.kill()
        self.holder.wait()


def dns_query(server, name, qtype=1):
    """The answer's rcode and count of answers, or None when none came."""
    qid = os.getpid() & 0xFFFF
    q = (qid.to_bytes(2, "big") + b"\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
         + b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00" + qtype.to_bytes(2, "big")
         + b"\x00\x01")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(q, (server, 53))
        r = s.recv(512)
        if r[:2] == q[:2]:
            return r[3] & 0x0F, int.from_bytes(r[6:8], "big")
    except OSError:
        pass
    finally:
        s.close()
    return None


def wait_for_dns(server, process, log):
    deadline = time.monotonic() + STEP
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("DNS server at %s ended: %s" % (server, read(log)))
        if dns_query(server, TARGET) is not None:
            return
    raise RuntimeError("DNS server at %s did not answer: %s" % (server, read(log)))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


# What a PC does, as Steam would: resolve each name with the system's
# resolver (both families, then IPv6 alone), and fetch a chunk by name.
PC_SCRIPT = r"""
import http.client, json, socket, sys
out = {}
for host in sys.argv[2:]:
    r = {}
    try:
        r["addresses"] = sorted({a[4][0] for a in socket.getaddrinfo(host, 80, 0, socket.SOCK_STREAM)})
    except socket.gaierror as e:
        r["addresses"] = "gaierror %s" % e
    try:
        r["v6"] = sorted({a[4][0] for a in socket.getaddrinfo(host, 80, socket.AF_INET6, socket.SOCK_STREAM)})
    except socket.gaierror:
        r["v6"] = []
    if sys.argv[1] == "fetch":
        c = http.client.HTTPConnection(host, 80, timeout=5)
        c.request("GET", "/depot/731/chunk/0123abcd", headers={"User-Agent": "Valve/Steam HTTP Client 1.0"})
        a = c.getresponse()
        r["status"] = a.status
        r["location"] = a.getheader("Location")
        a.read()
        c.close()
    out[host] = r
print(json.dumps(out))
"""


class Lan:
    """The bridge and its namespaces, up while the block runs."""

    def __init__(self):
        self.prefix = "t%d" % (os.getpid() % 100000)
        self.bridge = self.prefix + "br"
        self.nodes = []
        self.processes = []
        self.dir = tempfile.mkdtemp(prefix="tovrendi-lan-")

    def __enter__(self):
        try:
            run(["ip", "link", "set", "lo", "up"])
            run(["ip", "link", "add", self.bridge, "type", "bridge"])
            run(["ip", "addr", "add", OUTSIDE + "/24", "dev", self.bridge])
            run(["ip", "link", "set", self.bridge, "up"])
            self.router = self.node("r", ROUTER)
            self.box = self.node("b", BOX)
            self.pcs = [self.node("p1", PC1), self.node("p2", PC2)]
            resolv = self.file("resolv.conf", "nameserver %s\noptions timeout:1 attempts:2\n" % ROUTER)
            hosts = self.file("pc-hosts", "127.0.0.1 localhost\n")
            for pc in self.pcs:
                # Only the PC's mount namespace sees these; the machine's stay.
                pc.sh("mount --bind %s /etc/resolv.conf && mount --bind %s /etc/hosts" % (resolv, hosts))
            self.start_upstream()
            self.overlay_box_etc(resolv)
        except BaseException:
            self.__exit__()
            raise
        return self

    def node(self, name, address):
        n = Node(self, name, address)
        self.nodes.append(n)
        return n

    def file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, node, cmd, log=None, **kw):
        out = open(log, "w") if log else subprocess.DEVNULL
        p = node.start(cmd, stdout=kw.pop("stdout", out), stderr=kw.pop("stderr", subprocess.STDOUT), **kw)
        self.processes.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(STEP)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def start_upstream(self):
        # What the internet's DNS would say: an IPv4 and an IPv6 address for
        # every CDN name, so that a name the router forwards shows as such.
        args = [sbin("dnsmasq"), "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=" + UPSTREAM, "--port=53",
                "--log-facility=-"]
        for h in HOSTS:
            args += ["--address=/%s/%s" % (h, upstream_v4(h)), "--address=/%s/%s" % (h, upstream_v6(h))]
        log = os.path.join(self.dir, "upstream.log")
        p = self.start(self.router, args, log)
        # Asked from the router itself: the upstream is on its loopback.
        deadline = time.monotonic() + STEP
        while True:
            r = subprocess.run(self.router.enter([sys.executable, "-c",
                                                  "import sys; sys.path.insert(0, %r); import lan_e2e; "
                                                  "print(lan_e2e.dns_query(%r, %r))" % (os.path.dirname(__file__),
                                                                                        UPSTREAM, TARGET)]),
                               capture_output=True, text=True, timeout=STEP)
            if r.stdout.strip() != "None":
                return
            if p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("upstream DNS did not answer: " + read(log))

    def overlay_box_etc(self, resolv):
        # Whatever the box writes under /etc lands in `upper`, not in the
        # machine's /etc: the test reads it there.
        self.box_overlay = os.path.join(self.dir, "box-etc")
        os.mkdir(self.box_overlay)
        o = self.box_overlay
        self.box.sh("mount -t tmpfs tmpfs {o} && mkdir {o}/upper {o}/work && "
                    "mount -t overlay overlay -o lowerdir=/etc,upperdir={o}/upper,workdir={o}/work /etc && "
                    "mount --bind {r} /etc/resolv.conf".format(o=o, r=resolv))

    def box_etc_changes(self):
        """What the box's processes created, changed or removed under /etc."""
        r = self.box.sh("cd %s/upper && find . -mindepth 1" % self.box_overlay)
        return r.stdout.split()

    def router_dnsmasq(self, lines):
        conf = self.file("router-dnsmasq.conf", lines)
        args = [sbin("dnsmasq"), "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=" + conf,
                "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=" + ROUTER, "--port=53",
                "--server=" + UPSTREAM, "--log-facility=-"]
        log = os.path.join(self.dir, "router-dnsmasq.log")
        p = self.start(self.router, args, log)
        wait_for_dns(ROUTER, p, log)
        return p

    def router_unbound(self, lines):
        printed = self.file("tovrendi-unbound.conf", lines)
        conf = self.file("unbound.conf", """server:
    interface: {router}
    port: 53
    access-control: {net}.0/24 allow
    do-daemonize: no
    username: ""
    chroot: ""
    directory: "{dir}"
    pidfile: ""
    use-syslog: no
    logfile: ""
    num-threads: 1
    do-ip6: no
    do-not-query-localhost: no
    module-config: "iterator"
remote-control:
    control-enable: no
forward-zone:
    name: "."
    forward-addr: {upstream}
include: "{printed}"
""".format(router=ROUTER, net=NET, dir=self.dir, upstream=UPSTREAM, printed=printed))
        log = os.path.join(self.dir, "unbound.log")
        p = self.start(self.router, [sbin("unbound"), "-d", "-c", conf], log)
        wait_for_dns(ROUTER, p, log)
        return p

    def on_pc(self, pc, mode, hosts):
        r = subprocess.run(pc.enter([sys.executable, "-c", PC_SCRIPT, mode] + hosts), capture_output=True,
                           text=True, timeout=STEP * 2)
        if r.returncode != 0:
            raise AssertionError("PC script failed: " + r.stderr)
        return json.loads(r.stdout)

    def __exit__(self, *exc):
        for p in reversed(self.processes):
            self.stop(p)
        for n in self.nodes:
            n.close()
        subprocess.run(["ip", "link", "del", self.bridge], capture_output=True, timeout=STEP)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def wait_for_line(p, prefix, seconds=STEP):
    """The first line of p's stdout that starts with prefix; what came before."""
    seen = ""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([p.stdout], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            break
        line = p.stdout.readline()
        if not line:
            break
        seen += line
        if line.startswith(prefix):
            return line
    raise AssertionError("no line %r from the box; it said: %r" % (prefix, seen))


def page_request(method, path, host, headers=b"", port=80):
    """The status code and body of one request to the box."""
    c = socket.create_connection((BOX, port), timeout=5)
    try:
        c.sendall(b"%s %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n"
                  % (method.encode(), path.encode(), host.encode(), headers))
        data = b""
        while True:
            piece = c.recv(65536)
            if not piece:
                break
            data += piece
            head, _, body = data.partition(b"\r\n\r\n")
            length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if length and len(body) >= length[0]:
                return int(head.split(b" ")[1]), body[:length[0]].decode("utf-8", "replace")
    finally:
        c.close()
    raise AssertionError("no whole answer: %r" % data)


def status_json(port=80):
    c = socket.create_connection((BOX, port), timeout=5)
    try:
        c.sendall(b"GET /status.json HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (BOX.encode(), port))
        data = b""
        while True:
            piece = c.recv(65536)
            if not piece:
                break
            data += piece
            head, _, body = data.partition(b"\r\n\r\n")
            length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if length and len(body) >= length[0]:
                return json.loads(body[:length[0]])
    finally:
        c.close()
    raise AssertionError("no whole status answer: %r" % data)


def setUpModule():
    missing = missing_tools()
    if missing:
        raise unittest.SkipTest("missing " + ", ".join(missing))
    enter_namespace()


class WholeHome(unittest.TestCase):
    """The LAN, the box and its DNS lines, shared by the tests below."""

    @classmethod
    def setUpClass(cls):
        cls.lan = Lan().__enter__()
        try:
            cls.lines = {kind: run([EXE, "--dns-config", kind, "--listen", BOX, "--provider", PROVIDER]).stdout
                         for kind in ("dnsmasq", "unbound")}
            cls.etc_hosts_before = cls.lan.box.sh("sha256sum /etc/hosts; ls -la --time-style=full-iso /etc").stdout
            cls.box = cls.lan.start(cls.lan.box, [EXE, "--lan", "--listen", BOX, "--provider", PROVIDER, "--start"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            wait_for_line(cls.box, "started: ")
        except BaseException:
            cls.lan.__exit__()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lan.__exit__()

    def check_answers(self, server_name):
        """From a PC, by name: each redirected host is the box's and has no
        IPv6 address, its chunk gets the 301, the target is the upstream's."""
        got = self.lan.on_pc(self.lan.pcs[0], "fetch", REDIRECTED)
        for host in REDIRECTED:
            r = got[host]
            self.assertEqual(r["addresses"], [BOX], "%s via %s" % (host, server_name))
            self.assertEqual(r["v6"], [], "%s via %s" % (host, server_name))
            self.assertEqual(r["status"], 301, host)
            self.assertEqual(r["location"], "http://%s/depot/731/chunk/0123abcd" % TARGET, host)
        target = self.lan.on_pc(self.lan.pcs[0], "resolve", [TARGET])[TARGET]
        self.assertEqual(target["addresses"], sorted([upstream_v4(TARGET), upstream_v6(TARGET)]), server_name)

    def test_dnsmasq_lines_send_every_redirected_host_to_the_box(self):
        dns = self.lan.router_dnsmasq(self.lines["dnsmasq"])
        try:
            self.check_answers("dnsmasq")
            # Two PCs are two clients on the page.
            self.lan.on_pc(self.lan.pcs[1], "fetch", REDIRECTED[:2])
            clients = status_json()["clients"]
            self.assertGreaterEqual(clients.get(PC1, {}).get("redirected", 0), len(REDIRECTED), clients)
            self.assertEqual(clients.get(PC2), {"redirected": 2, "passed": 0}, clients)
            # The page's own requests are nobody's traffic.
            self.assertEqual(status_json()["clients"].get(OUTSIDE), clients.get(OUTSIDE))
            page = page_request("GET", "/", BOX)[1]
            for pc in (PC1, PC2):
                self.assertIn("<tr><td>%s</td>" % pc, page)
        finally:
            self.lan.stop(dns)

    def test_unbound_lines_pass_its_check_and_give_the_same_answers(self):
        printed = self.lan.file("checked-unbound.conf", self.lines["unbound"])
        r = subprocess.run([sbin("unbound-checkconf"), printed], capture_output=True, text=True, timeout=STEP)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        dns = self.lan.router_unbound(self.lines["unbound"])
        try:
            self.check_answers("unbound")
        finally:
            self.lan.stop(dns)

    def test_the_target_is_passed_through_not_redirected(self):
        # Should a PC ask the box for the target by mistake, it gets its
        # request back, never a 301 to where it already is.
        c = socket.create_connection((BOX, 80), timeout=5)
        request = b"GET /depot/1/chunk/a HTTP/1.1\r\nHost: %s\r\n\r\n" % TARGET.encode()
        c.sendall(request)
        got = b""
        while len(got) < len(request):
            piece = c.recv(4096)
            if not piece:
                break
            got += piece
        c.close()
        self.assertEqual(got, request)

    def test_the_page_is_the_boxs_own_address_with_the_same_rules(self):
        for host in (BOX, BOX + ":80"):
            status, page = page_request("GET", "/", host)
            self.assertEqual(status, 200, host)
            self.assertIn('<table id="clients">', page)
        token = page.split('<meta name="race-token" content="')[1].split('"')[0]
        right = b"X-Race-Token: %s\r\nOrigin: http://%s\r\n" % (token.encode(), BOX.encode())
        # The page's own origin with the run's token may race (202, or 409
        # while one runs); any other origin, or no token, may not.
        self.assertIn(page_request("POST", "/race", BOX, right)[0], (202, 409))
        for headers in (b"X-Race-Token: %s\r\nOrigin: http://127.0.0.249\r\n" % token.encode(),
                        b"X-Race-Token: %s\r\nOrigin: http://evil.example\r\n" % token.encode(),
                        b"Origin: http://%s\r\n" % BOX.encode()):
            self.assertEqual(page_request("POST", "/race", BOX, headers)[0], 403, headers)
        # 127.0.0.249 is nobody's page on the LAN: the request comes back as it came.
        c = socket.create_connection((BOX, 80), timeout=5)
        request = b"GET /status.json HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n"
        c.sendall(request)
        got = b""
        while len(got) < len(request):
            piece = c.recv(4096)
            if not piece:
                break
            got += piece
        c.close()
        self.assertEqual(got, request)

    def test_refusals_are_one_line_and_status_2(self):
        cases = {
            "0.0.0.0": "every address",
            "203.0.113.5": "not in a private range",
            "10.249.250.77": "no such address",  # private, but no interface of the box has it
            ROUTER: "no such address",  # on the LAN, but the router's
        }
        for address, why in cases.items():
            r = subprocess.run(self.lan.box.enter([EXE, "--lan", "--listen", address, "--provider", PROVIDER,
                                                   "--start"]), capture_output=True, text=True, timeout=STEP)
            self.assertEqual(r.returncode, 2, address)
            self.assertEqual(r.stdout, "", address)
            lines = r.stderr.splitlines()
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertIn("--listen " + address + ":", lines[0])
            self.assertIn(why, lines[0])

    def test_the_box_edits_no_hosts_file_and_ends_as_told(self):
        # A second box on another port: its whole run, ended by each signal.
        for sig, code in ((signal.SIGTERM, 0), (signal.SIGINT, 130)):
            box = self.lan.start(self.lan.box, [EXE, "--lan", "--listen", BOX, "--port", "8080", "--provider",
                                                PROVIDER, "--start"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
            wait_for_line(box, "started: ")
            self.assertEqual(status_json(8080)["provider"], PROVIDER)
            box.send_signal(sig)
            self.assertEqual(box.wait(STEP), code, box.stderr.read())
            rest = box.stdout.read().splitlines()
            self.assertTrue(rest and rest[-1].startswith("stopped: "), rest)
        self.assertEqual(self.lan.box_etc_changes(), [])
        after = self.lan.box.sh("sha256sum /etc/hosts; ls -la --time-style=full-iso /etc").stdout
        self.assertEqual(after, self.etc_hosts_before)


if __name__ == "__main__":
    unittest.main()
