#!/usr/bin/env python3
"""Six simulated providers and a real resolver, in namespaces of our own.

A network namespace (its own loopback only) holds a real DNS server
(dnsmasq, asked for nothing but the six target hosts) and six small HTTP
servers, one per provider, on 127.0.0.11 to 127.0.0.16 port 80. A mount
namespace gives every process in it an /etc/resolv.conf that names that DNS
server. Nothing outside the namespaces is reached, and when the namespaces'
processes end nothing is left.

As a library (tests in Python):

    providers_sim.enter_namespaces()       # re-runs this process inside them
    with providers_sim.Providers() as sim: # DNS + six servers, as DEFAULT says
        ... run the program; sim.requests[name] lists what each one saw

As a command (other test scripts, the Windows program under Wine):

    providers_sim.py [--set JSON] -- COMMAND ARGS...

runs COMMAND inside with the providers up, and exits with its code;
--report FILE writes there, as JSON, how many connections each provider
took and the queries the resolver got.
Behaviours: ["rate", BYTES_PER_S], ["status", CODE], ["closed"] (nothing
listens), ["silent"] (accepts, reads, never answers), ["endless", RATE] (a
200 whose body never ends; RATE 0: as fast as it goes), ["redirect", URL],
["raw", FIRST, ENDLESS, END] (FIRST's bytes, then ENDLESS's again and
again until the client goes, then END: "close", or "reset" for a close that
resets).
Names listed in `unresolved` get no address from the resolver; names in
`nonexistent` (any names) are answered that they do not exist (NXDOMAIN).
`dns` puts a server of the test's own (hostile_dns.HostileDns) in dnsmasq's
place; `reads_hosts=DIR` puts a second dnsmasq in front, as a desktop's
resolver stands: it answers from the hosts files in DIR (read again
whenever one changes) and forwards the rest to the first.
"""
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# The target host of each provider, in the window's order. They mirror the
# program's host table; the tests compare them with what --check prints.
TARGETS = {
    "ksyun": "dl.steam.clngaa.com",
    "baishan": "st.dl.eccdnx.com",
    "hicloud": "steampipe.steamcontent.tnkjmec.com",
    "wangsu": "cdn-ws.content.steamchina.com",
    "qcloud": "cdn-qc.content.steamchina.com",
    "ali": "cdn-ali.content.steamchina.com",
}
ORDER = list(TARGETS)
ADDRESSES = {name: "127.0.0.%d" % (11 + i) for i, name in enumerate(ORDER)}
DNS_ADDRESS = "127.0.0.53"
HOSTS_DNS_ADDRESS = "127.0.0.54"
READY_NAME = "ready.sim.invalid"  # what the fixture asks to see the resolver up
CHUNK_SIZE = 256 * 1024

# Far apart, so that the ranking cannot be noise: 8x between neighbours.
DEFAULT = {
    "ksyun": ["rate", 8 * 1024 * 1024],
    "baishan": ["rate", 1024 * 1024],
    "hicloud": ["rate", 128 * 1024],
    "wangsu": ["status", 401],
    "qcloud": ["closed"],
    "ali": ["silent"],
}

NS_MARK = "TOVRENDI_PROVIDERS_NS"


def missing_tools():
    """What this fixture needs and the machine lacks (decided before any test)."""
    missing = []
    if os.geteuid() != 0:
        missing.append("root (for the namespaces)")
    for tool in ("unshare", "ip", "mount"):
        if not shutil.which(tool):
            missing.append(tool)
    if not (shutil.which("dnsmasq") or os.path.exists("/usr/sbin/dnsmasq")):
        missing.append("dnsmasq (Debian package dnsmasq-base)")
    return missing


def enter_namespaces():
    """Re-runs this process in a new network and mount namespace, once."""
    if os.environ.get(NS_MARK) == str(os.getpid()):
        return
    if os.environ.get(NS_MARK) == "child":
        os.environ[NS_MARK] = str(os.getpid())
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, **{NS_MARK: "child"})
    cmd = ["unshare", "--net", "--mount", "--propagation", "private", "--", sys.executable] + sys.orig_argv[1:]
    os.execvpe("unshare", cmd, env)


def _die_with_parent():
    # The DNS server ends with whoever started it, even after a kill -9.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
        if len(data) > 65536:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return {"method": parts[0], "path": parts[1] if len(parts) > 1 else "", "headers": headers}


def _range_length(headers, size):
    """Bytes a Range of the form bytes=0-N asks for, or None for all."""
    r = headers.get("range", "")
    if r.startswith("bytes=0-"):
        try:
            return min(size, int(r[len("bytes=0-"):]) + 1)
        except ValueError:
            return None
    return None


class _Server:
    def __init__(self, name, behaviour, address, requests):
        self.name, self.behaviour, self.address = name, behaviour, address
        self.requests = requests
        self.sock = None
        self.stopping = False
        self.conns = []
        self.connections = 0  # accepted, whatever came after

    def start(self):
        if self.behaviour[0] == "closed":
            return
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.address, 80))
        self.sock.listen(64)
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def stop(self):
        self.stopping = True
        # shutdown, not only close: it wakes a thread blocked in accept or
        # recv, and the port is free again at once.
        for s in ([self.sock] if self.sock else []) + list(self.conns):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            req = _read_request(conn)
            if req is None:
                return
            self.requests.append(req)
            kind = self.behaviour[0]
            if kind == "silent":
                while not self.stopping and conn.recv(4096):
                    pass
                return
            if kind == "status":
                code = self.behaviour[1]
                body = b"no"
                conn.sendall(b"HTTP/1.1 %d Nope\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                             % (code, len(body), body))
                return
            if kind == "redirect":
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n" % self.behaviour[1].encode())
                return
            if kind == "raw":
                _, first, endless, end = self.behaviour
                conn.sendall(first.encode("latin-1"))
                block = endless.encode("latin-1")
                while block and len(block) < 65536:
                    block += block
                while block and not self.stopping:
                    conn.sendall(block)
                if end == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if kind == "endless":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                rate = self.behaviour[1] if len(self.behaviour) > 1 else 0
                if rate:
                    self._paced(conn, 1 << 40, rate)
                    return
                block = b"e" * 65536
                while not self.stopping:
                    conn.sendall(block)
                return
            rate = self.behaviour[1]
            n = _range_length(req["headers"], CHUNK_SIZE)
            length = CHUNK_SIZE if n is None else n
            status = b"200 OK" if n is None else b"206 Partial Content"
            conn.sendall(b"HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, length))
            self._paced(conn, length, rate)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _paced(self, conn, length, rate):
        # 50 pieces a second, each sent when the clock says it is due.
        piece = max(1, rate // 50)
        start = time.monotonic()
        sent = 0
        while sent < length and not self.stopping:
            n = min(piece, length - sent)
            conn.sendall(b"c" * n)
            sent += n
            due = start + sent / rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)


class Providers:
    """The DNS server and the six providers, up while the block runs."""

    def __init__(self, behaviours=None, unresolved=(), nonexistent=(), dns=None, reads_hosts=None):
        self.unresolved = set(unresolved)
        self.nonexistent = list(nonexistent)
        self.custom_dns = dns
        self.reads_hosts = reads_hosts
        self._hosts_dns = None
        self.behaviours = dict(DEFAULT)
        self.behaviours.update(behaviours or {})
        self.requests = {name: [] for name in ORDER}
        self._servers = []
        self._dns = None
        self._dir = None

    def __enter__(self):
        if os.environ.get(NS_MARK) != str(os.getpid()):
            raise RuntimeError("providers_sim: call enter_namespaces() first")
        self._dir = tempfile.mkdtemp(prefix="tovrendi-sim-")
        resolv = os.path.join(self._dir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n"
                    % (HOSTS_DNS_ADDRESS if self.reads_hosts else DNS_ADDRESS))
        # Only this mount namespace sees it; the machine's file stays.
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
        for name in ORDER:
            s = _Server(name, self.behaviours[name], ADDRESSES[name], self.requests[name])
            s.start()
            self._servers.append(s)
        if self.custom_dns:
            self.custom_dns.__enter__()  # listening once it returns
            return self
        args = self._dnsmasq(DNS_ADDRESS, "dnsmasq.log")
        for name in ORDER:
            if name in self.unresolved:
                args.append("--local=/%s/" % TARGETS[name])  # answered here: no such name
            else:
                args.append("--address=/%s/%s" % (TARGETS[name], ADDRESSES[name]))
        for host in self.nonexistent:
            args.append("--address=/%s/" % host)
        self._dns = self._start(args, "dnsmasq.log")
        self._wait_for_dns(DNS_ADDRESS, self._dns)
        if self.reads_hosts:
            # No cache of its own: what it forwards is asked again each time.
            args = self._dnsmasq(HOSTS_DNS_ADDRESS, "hosts-dnsmasq.log") + [
                "--hostsdir=" + self.reads_hosts, "--server=" + DNS_ADDRESS, "--cache-size=0"]
            self._hosts_dns = self._start(args, "hosts-dnsmasq.log")
            self._wait_for_dns(HOSTS_DNS_ADDRESS, self._hosts_dns)
        return self

    def _dnsmasq(self, address, log):
        dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        return [dnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-daemon",
                "--conf-file=/dev/null", "--pid-file=", "--user=root", "--bind-interfaces",
                "--listen-address=" + address, "--port=53", "--log-facility=-", "--log-queries"]

    def _start(self, args, log):
        with open(os.path.join(self._dir, log), "w") as f:
            return subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)

    def connections(self):
        """Connections each provider accepted so far."""
        return {s.name: s.connections for s in self._servers}

    def dns_queries(self):
        """The names the resolver was asked for, in order (its log's query lines)."""
        if self.custom_dns:
            return [name for _, name in self.custom_dns.queries]
        names = [line.split()[-3] for line in self.dns_log().splitlines() if "query[" in line]
        return [n for n in names if n != READY_NAME]

    def _wait_for_dns(self, address, process):
        # Ready when it answers a query of ours (no fixed sleep).
        # A name of its own, so that the log tells the program's queries apart.
        query = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                 + b"".join(bytes([len(p)]) + p.encode() for p in READY_NAME.split("."))
                 + b"\x00\x00\x01\x00\x01")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError("providers_sim: dnsmasq ended: " + self.dns_log())
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(0.2)
            try:
                s.sendto(query, (address, 53))
                if s.recv(512)[:2] == b"\x12\x34":
                    return
            except OSError:
                pass
            finally:
                s.close()
        raise RuntimeError("providers_sim: dnsmasq did not answer: " + self.dns_log())

    def dns_log(self, log="dnsmasq.log"):
        try:
            with open(os.path.join(self._dir, log)) as f:
                return f.read()
        except OSError:
            return ""

    def __exit__(self, *exc):
        for s in self._servers:
            s.stop()
        if self.custom_dns:
            self.custom_dns.__exit__(None, None, None)
        for dns in (self._hosts_dns, self._dns):
            if not dns:
                continue
            dns.terminate()
            try:
                dns.wait(5)
            except subprocess.TimeoutExpired:
                dns.kill()
                dns.wait()
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        shutil.rmtree(self._dir, ignore_errors=True)
        return False


def main(argv):
    providers = None
    report = None
    while argv[:1] in (["--set"], ["--report"]):
        if argv[0] == "--set":
            providers = json.loads(argv[1])
        else:
            report = argv[1]
        argv = argv[2:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    missing = missing_tools()
    if missing:
        print("providers_sim: missing " + ", ".join(missing), file=sys.stderr)
        return 77
    enter_namespaces()
    with Providers(providers) as sim:
        code = subprocess.call(argv)
        if report:
            with open(report, "w") as f:
                json.dump({"connections": sim.connections(), "dns_queries": sim.dns_queries()}, f)
        return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
