#!/usr/bin/env python3
"""A DNS server of the tests' own that answers each name as its case says:
the well-behaved answers and the hostile ones a resolver must survive. It
listens on UDP and TCP port 53 of one address, inside a network namespace
the test made, and logs every query it gets.

As a library (tests in Python, in namespaces already):

    with hostile_dns.HostileDns("127.0.0.53", cases, default="ok", addresses={...}) as dns:
        ...; dns.queries lists (transport, name)

As a command (with_resolver.sh): hostile_dns.py ADDRESS [--default CASE]
[--address NAME=IP ...]; it prints "ready" once both sockets listen, and a
name's first label picks its case when it is one (servfail.example: SERVFAIL).

Cases: ok (one A record), nxdomain, servfail, refused, nodata (no record),
silent (no answer at all), tc-then-tcp (UDP says truncated, TCP answers),
tc-tcp-silent (UDP says truncated, TCP accepts and never answers), loop (a
name compressed into itself), cut (the packet stops inside a record),
other-name (the question and records of another name), other-owner (our
question, an A record of another name), many (4,000 A records, over TCP),
big (one A record and 20 KiB of TXT, over TCP), chain20 (20 CNAMEs, then A).
"""
import socket
import struct
import sys
import threading

CASES = ("ok", "nxdomain", "servfail", "refused", "nodata", "silent", "tc-then-tcp", "tc-tcp-silent", "loop",
         "cut", "other-name", "other-owner", "many", "big", "chain20")
DEFAULT_ADDRESS = "127.0.0.11"


def encode_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p) + b"\x00"


def parse_query(data):
    """(id, name, question bytes) of a query, or None."""
    if len(data) < 17:
        return None
    qid = struct.unpack("!H", data[:2])[0]
    pos, labels = 12, []
    while pos < len(data) and data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    question = data[12:pos + 5]
    return qid, ".".join(labels).lower(), question


def header(qid, rcode=0, tc=False, an=0, qd=1):
    flags = 0x8180 | rcode | (0x0200 if tc else 0)
    return struct.pack("!HHHHHH", qid, flags, qd, an, 0, 0)


def a_record(name_ref, ip):
    return name_ref + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)


def answer(case, qid, name, question, address, tcp):
    """The bytes to send, or None for no answer."""
    here = b"\xc0\x0c"  # the question's name
    if case == "silent" or (case == "tc-tcp-silent" and tcp):
        return None
    if case in ("tc-then-tcp", "tc-tcp-silent", "many", "big") and not tcp:
        return header(qid, tc=True) + question
    if case == "ok" or case == "tc-then-tcp":
        return header(qid, an=1) + question + a_record(here, address)
    if case == "nxdomain":
        return header(qid, rcode=3) + question
    if case == "servfail":
        return header(qid, rcode=2) + question
    if case == "refused":
        return header(qid, rcode=5) + question
    if case == "nodata":
        return header(qid) + question
    if case == "loop":
        # A record whose name is a label and then a pointer back to that label.
        start = 12 + len(question)
        return header(qid, an=1) + question + b"\x03abc" + struct.pack("!H", 0xC000 | start) + \
            struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    if case == "cut":
        whole = header(qid, an=1) + question + a_record(here, address)
        return whole[:-3]
    if case == "other-name":
        other = encode_name("other.example") + b"\x00\x01\x00\x01"
        return header(qid, an=1) + other + a_record(b"\xc0\x0c", address)
    if case == "other-owner":
        return header(qid, an=1) + question + a_record(encode_name("other.example"), address)
    if case == "many":
        records = [a_record(here, address)]
        records += [a_record(here, "127.1.%d.%d" % (i // 250, i % 250 + 1)) for i in range(3999)]
        return header(qid, an=len(records)) + question + b"".join(records)
    if case == "big":
        txt = b"".join(bytes([255]) + b"t" * 255 for _ in range(80))  # 20 KiB
        records = a_record(here, address) + here + struct.pack("!HHIH", 16, 1, 60, len(txt)) + txt
        return header(qid, an=2) + question + records
    if case == "chain20":
        out, owner = b"", here
        for i in range(1, 21):
            target = encode_name("c%d.chain.example" % i)
            out += owner + struct.pack("!HHIH", 5, 1, 60, len(target)) + target
            owner = target
        return header(qid, an=21) + question + out + a_record(owner, address)
    raise ValueError("no case " + case)


class HostileDns:
    def __init__(self, address, cases=None, default="ok", addresses=None):
        self.address = address
        self.cases = dict(cases or {})
        self.default = default
        self.addresses = dict(addresses or {})
        self.queries = []
        self._socks = []
        self._held = []
        self._stopping = False

    def case_for(self, name):
        if name in self.cases:
            return self.cases[name]
        first = name.split(".", 1)[0]
        return first if first in CASES else self.default

    def _answer(self, data, tcp):
        q = parse_query(data)
        if not q:
            return None
        qid, name, question = q
        self.queries.append(("tcp" if tcp else "udp", name))
        return answer(self.case_for(name), qid, name, question, self.addresses.get(name, DEFAULT_ADDRESS), tcp)

    def __enter__(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((self.address, 53))
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind((self.address, 53))
        tcp.listen(64)
        self._socks = [udp, tcp]
        threading.Thread(target=self._udp_loop, args=(udp,), daemon=True).start()
        threading.Thread(target=self._tcp_loop, args=(tcp,), daemon=True).start()
        return self

    def _udp_loop(self, s):
        while not self._stopping:
            try:
                data, peer = s.recvfrom(4096)
            except OSError:
                return
            out = self._answer(data, False)
            if out is not None:
                s.sendto(out, peer)

    def _tcp_loop(self, s):
        while not self._stopping:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self._tcp_serve, args=(conn,), daemon=True).start()

    def _tcp_serve(self, conn):
        try:
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
                piece = conn.recv(4096)
                if not piece:
                    return
                data += piece
            out = self._answer(data[2:], True)
            if out is None:
                self._held.append(conn)  # accepted, read, never answered
                return
            conn.sendall(struct.pack("!H", len(out)) + out)
        except OSError:
            pass
        conn.close()

    def __exit__(self, *exc):
        self._stopping = True
        for s in self._socks + self._held:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        return False


def main(argv):
    address, default, addresses = argv[0], "ok", {}
    rest = argv[1:]
    while rest:
        if rest[0] == "--default":
            default, rest = rest[1], rest[2:]
        elif rest[0] == "--address":
            name, ip = rest[1].split("=", 1)
            addresses[name] = ip
            rest = rest[2:]
        else:
            print("hostile_dns.py: unknown argument " + rest[0], file=sys.stderr)
            return 2
    with HostileDns(address, default=default, addresses=addresses):
        print("ready", flush=True)
        threading.Event().wait(300)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
