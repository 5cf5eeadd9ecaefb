"""End to end: the native program under hostile traffic, then a clean end;
the address-sanitizer build's leak check must find nothing. Short: a few
seconds of load, bounded by time."""
import os
import socket
import struct
import subprocess
import tempfile
import shutil
import threading
import time
import unittest

from console_e2e import ADDRESS, EXE, H, SUCCESS, free_port, wait_until

CHECKED = os.environ.get("TOVRENDI_LEAK_CHECK") == "1"


def request(host, path):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()


def connect(port):
    s = socket.create_connection((ADDRESS, port), timeout=5)
    return s


@unittest.skipUnless(EXE and os.path.exists(EXE), "TOVRENDI_EXE not built")
@unittest.skipUnless(CHECKED, "not the address-sanitizer build: no leak check to run")
class HostileTrafficThenCleanEnd(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrendi-leak-e2e-")
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "wb") as f:
            f.write(b"127.0.0.1 localhost\n")
        self.port = free_port()
        self.err_path = os.path.join(self.dir, "stderr")
        self.out_path = os.path.join(self.dir, "stdout")

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def test_no_leak_after_pipelined_resets_and_never_reading_clients(self):
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [EXE, "--provider", "wangsu", "--start", "--hosts-file", self.hosts, "--port", str(self.port)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True,
            )
        wait_until(lambda: SUCCESS.encode() in self.read(self.out_path) or self.proc.poll() is not None,
                   30, "the start")
        self.assertIsNone(self.proc.poll(), self.read(self.err_path).decode("utf-8", "replace"))

        counts = {"connections": 0, "answered": 0}
        held = []
        # Clients that send a lot and never read: their answers pile up in
        # sends that cannot finish, and are still pending at the end.
        for _ in range(8):
            s = connect(self.port)
            s.setblocking(False)
            held.append(s)
        blob = request(H[3], "/never/read") * 2000

        def never_read():
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                for s in held:
                    try:
                        s.send(blob)
                    except (BlockingIOError, OSError):
                        pass
                time.sleep(0.01)

        writer = threading.Thread(target=never_read)
        writer.start()
        deadline = time.monotonic() + 3.0
        n = 0
        while time.monotonic() < deadline:
            n += 1
            s = connect(self.port)
            counts["connections"] += 1
            kind = n % 4
            if kind == 0:
                # Pipelined: many requests in one write (answered a chunk at
                # a time), closed after the first answer with the rest unread.
                s.sendall(request(H[3], "/p") * 50)
                counts["answered"] += s.recv(65536).count(b"301 Moved Permanently")
                s.close()
            elif kind == 1:
                # A reset with a request half sent.
                s.sendall(b"GET /half HTTP/1.1\r\nHo")
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            elif kind == 2:
                # Half closed after the request: the answer still comes.
                s.sendall(request(H[3], "/h"))
                s.shutdown(socket.SHUT_WR)
                counts["answered"] += s.recv(65536).count(b"301 Moved Permanently")
                s.close()
            else:
                # Connected and gone without a byte.
                s.close()
        writer.join()
        self.assertGreater(counts["answered"], 100, counts)
        print(f"leak check load: {counts['connections']} connections, {counts['answered']} answers, "
              f"{len(held)} never-reading clients")

        self.proc.terminate()
        code = self.proc.wait(60)
        for s in held:
            s.close()
        err = self.read(self.err_path).decode("utf-8", "replace")
        self.assertNotIn("LeakSanitizer", err)
        self.assertEqual(code, 0, err[-4000:])


if __name__ == "__main__":
    unittest.main()
