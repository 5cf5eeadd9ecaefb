"""End to end: the HTTPS attempt counter on 127.0.0.249:443 under floods
of connections that never finish a hello, while the program serves.

The release build only: the test's own side holds 15,000 sockets, and a
program that did not bound its connections would run out of descriptors,
where the address sanitizer's build aborts for a reason of its own (its
allocator's reserve) instead of showing what the program does. Each test
runs in network and mount namespaces of its own (providers_sim.py)."""
import errno
import resource
import select
import socket
import struct
import threading
import time
import unittest

import providers_sim as sim
from probe_e2e import EXE, MISSING, SKIP, Serving, status

import os
import shutil
import tempfile

ADDRESS = "127.0.0.249"
SILENT = 10000
UNFINISHED = 5000
MIB = 1024 * 1024
# A TLS record that announces a 16 KiB hello, and 3 KiB of it.
PARTIAL_HELLO = b"\x16\x03\x01" + struct.pack(">H", 16384) + b"\x01\x00\x3f\xfc" + b"\x03\x03" + b"r" * 3000


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class Sampler(threading.Thread):
    """The program's memory and port 80's answers, every 50 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.failures, self.answers = pid, 0, [], 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            self.peak = max(self.peak, rss_bytes(self.pid))
            try:
                status()
                self.answers += 1
            except Exception as e:  # noqa: BLE001 (any failure to answer is the finding)
                self.failures.append(repr(e))
            self.stopping.wait(0.05)


def open_connections(count, payload=b""):
    """count connects to :443, each sending payload once it is up; the sockets."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((ADDRESS, 443))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            raise AssertionError("connect: " + errno.errorcode.get(err, str(err)))
        socks.append(s)
    if payload:
        # Sent once each connect is through; a connection the program
        # already closed may refuse it, which is what the program may do.
        pending = set(socks)
        ep = select.epoll()
        for s in socks:
            ep.register(s.fileno(), select.EPOLLOUT)
        by_fd = {s.fileno(): s for s in socks}
        deadline = time.monotonic() + 20
        while pending and time.monotonic() < deadline:
            for fd, _ in ep.poll(0.5):
                s = by_fd[fd]
                ep.unregister(fd)
                pending.discard(s)
                try:
                    s.send(payload)
                except OSError:
                    pass
        ep.close()
    return socks


def wait_all_closed(socks, timeout):
    """Seconds until the program ended every connection; None past timeout."""
    start = time.monotonic()
    open_ = {s.fileno(): s for s in socks}
    ep = select.epoll()
    for fd in open_:
        ep.register(fd, select.EPOLLIN | select.EPOLLRDHUP)
    try:
        while open_:
            left = start + timeout - time.monotonic()
            if left <= 0:
                return None
            for fd, _ in ep.poll(min(left, 0.5)):
                s = open_[fd]
                try:
                    while s.recv(65536):
                        pass
                except BlockingIOError:
                    continue  # bytes, not the end (the program never answers, though)
                except OSError:
                    pass  # a reset ends it too
                ep.unregister(fd)
                del open_[fd]
        return time.monotonic() - start
    finally:
        ep.close()


@unittest.skipIf(SKIP, SKIP or "")
class HttpsFlood(unittest.TestCase):
    def test_silent_and_unfinished_hellos_are_closed_in_time_within_8_mib(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = SILENT + UNFINISHED + 1000
        if hard < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        d = tempfile.mkdtemp(prefix="tovrendi-flood-")
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        program = Serving(hosts)
        socks = []
        try:
            program.wait_serving()
            self.assertEqual(status()["https"]["listener"], "listening")
            start_rss = rss_bytes(program.proc.pid)
            sampler = Sampler(program.proc.pid)
            sampler.start()
            socks += open_connections(SILENT)
            socks += open_connections(UNFINISHED, PARTIAL_HELLO)
            took = wait_all_closed(socks, 6.0)
            sampler.stopping.set()
            sampler.join()
            self.assertIsNotNone(took, "some connections were still open after 6 s")
            grew = sampler.peak - start_rss
            print("\nflood: rss at start %.1f MiB, peak %.1f MiB (+%.2f MiB); all closed %.2f s after the last "
                  "connect; port 80 answered %d times" % (start_rss / MIB, sampler.peak / MIB, grew / MIB, took,
                                                          sampler.answers))
            self.assertEqual(sampler.failures, [], "port 80 answered throughout")
            self.assertGreater(sampler.answers, 0)
            self.assertLessEqual(grew, 8 * MIB)
            self.assertIsNone(program.proc.poll(), "still running")
        finally:
            for s in socks:
                s.close()
            program.end()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
