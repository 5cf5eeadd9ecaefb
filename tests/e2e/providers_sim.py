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

runs COMMAND inside with the providers up, and exits with its code.
Behaviours: ["rate", BYTES_PER_S], ["status", CODE], ["closed"] (nothing
listens), ["silent"] (accepts, reads, never answers), ["endless", RATE] (a
200 whose body never ends; RATE 0: as fast as it goes), ["redirect", URL],
["raw", FIRST, ENDLESS, END] (FIRST's bytes, then ENDLESS's again and
again until the client goes, then END: "close", or "reset" for a close that
resets).
Names listed in `unresolved` get no address from the resolver; names in
`nonexistent` (any names) are answered that they do not exist (NXDOMAIN).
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

    def __init__(self, behaviours=None, unresolved=(), nonexistent=()):
        self.unresolved = set(unresolved)
        self.nonexistent = list(nonexistent)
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
            f.write("nameserver %s\noptions timeout:1 attempts:1\n" % DNS_ADDRESS)
        # Only this mount namespace sees it; the machine's file stays.
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
        dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        args = [dnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-daemon",
                "--conf-file=/dev/null", "--pid-file=", "--user=root", "--bind-interfaces",
                "--listen-address=" + DNS_ADDRESS, "--port=53", "--log-facility=-"]
        for name in ORDER:
            if name not in self.unresolved:
                args.append("--address=/%s/%s" % (TARGETS[name], ADDRESSES[name]))
        for host in self.nonexistent:
            args.append("--address=/%s/" % host)
        with open(os.path.join(self._dir, "dnsmasq.log"), "w") as log:
            self._dns = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        for name in ORDER:
            s = _Server(name, self.behaviours[name], ADDRESSES[name], self.requests[name])
            s.start()
            self._servers.append(s)
        self._wait_for_dns()
        return self

    def _wait_for_dns(self):
        # Ready when it answers a query of ours (no fixed sleep).
        query = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                 + b"".join(bytes([len(p)]) + p.encode() for p in TARGETS["ksyun"].split("."))
                 + b"\x00\x00\x01\x00\x01")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self._dns.poll() is not None:
                raise RuntimeError("providers_sim: dnsmasq ended: " + self.dns_log())
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(0.2)
            try:
                s.sendto(query, (DNS_ADDRESS, 53))
                if s.recv(512)[:2] == b"\x12\x34":
                    return
            except OSError:
                pass
            finally:
                s.close()
        raise RuntimeError("providers_sim: dnsmasq did not answer: " + self.dns_log())

    def dns_log(self):
        try:
            with open(os.path.join(self._dir, "dnsmasq.log")) as f:
                return f.read()
        except OSError:
            return ""

    def __exit__(self, *exc):
        for s in self._servers:
            s.stop()
        if self._dns:
            self._dns.terminate()
            try:
                self._dns.wait(5)
            except subprocess.TimeoutExpired:
                self._dns.kill()
                self._dns.wait()
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        shutil.rmtree(self._dir, ignore_errors=True)
        return False


def main(argv):
    providers = None
    if argv[:1] == ["--set"]:
        providers = json.loads(argv[1])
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
    with Providers(providers):
        return subprocess.call(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
