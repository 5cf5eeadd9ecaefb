#!/usr/bin/env python3
"""What a Steam client's HTTP requests get from the running program.

Run by e2e.sh while the program serves (wangsu selected: target host H2,
H4 redirected). Talks only to loopback addresses. Exits non-zero with a
message on the first difference.

usage: http_checks.py HOSTS_FILE_OF_NAMES DRIVER_CMD...
"""
import http.client
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

SERVER = ("127.0.0.249", 80)
ORIGIN = "127.0.0.50"  # the test's stand-in for the provider's own host


def fail(msg):
    print("http_checks: " + msg, file=sys.stderr)
    sys.exit(1)


def expected_301(path, target):
    url = "http://" + target + path
    body = '<a href=' + url + '">Moved Permanently</a>.'
    return (
        "HTTP/1.1 301 Moved Permanently\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Location: " + url + "\r\n"
        "Server: Caddy\r\n"
        "Date: Sat, 15 Dec 2018 18:01:06 GMT\r\n"
        "Content-Length: " + str(len(body)) + "\r\n"
        "\r\n" + body
    ).encode()


def recv_for(sock, seconds):
    """Everything the server sends within `seconds` (it never closes)."""
    sock.settimeout(seconds)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


def recv_exactly(sock, n, seconds=5):
    sock.settimeout(seconds)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def check_curl_exact(h2, h4):
    path = "/depot/1/chunk/ab?x=1"
    got = subprocess.run(
        ["curl", "-s", "-i", "--max-time", "5", "-H", "Host: " + h4, "http://127.0.0.249" + path],
        capture_output=True,
    ).stdout
    if got != expected_301(path, h2):
        fail("curl with Host %s got %r" % (h4, got))
    return got


def check_glyph(driver, want):
    # The window shows the workers' flips on its own timer (at most ten
    # times a second), so the label follows a request within a tick or two.
    deadline = time.monotonic() + 3
    while True:
        out = subprocess.run(driver + ["controls", "Tovrendi V1.5"], capture_output=True, text=True).stdout
        line = [l for l in out.splitlines() if l.startswith("id=102 ")]
        if line and line[0].rstrip("\r").endswith("caption=" + want):
            return
        if time.monotonic() > deadline:
            fail("label shows %r, expected %s" % (line, want))


def check_download_through_redirect(h2, h4):
    payload = os.urandom(200_000)
    folder = tempfile.mkdtemp()
    os.makedirs(os.path.join(folder, "depot", "7"))
    with open(os.path.join(folder, "depot", "7", "chunk.bin"), "wb") as f:
        f.write(payload)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=folder, **kw)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer((ORIGIN, 80), Quiet)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    try:
        out = os.path.join(folder, "got.bin")
        r = subprocess.run(
            ["curl", "-s", "-L", "--max-time", "10", "--max-redirs", "2",
             "--resolve", h4 + ":80:127.0.0.249", "--resolve", h2 + ":80:" + ORIGIN,
             "-o", out, "-w", "%{http_code} %{num_redirects} %{url_effective}",
             "http://" + h4 + "/depot/7/chunk.bin"],
            capture_output=True, text=True,
        )
        if r.stdout != "200 1 http://%s/depot/7/chunk.bin" % h2:
            fail("curl -L: %r %r" % (r.stdout, r.stderr))
        with open(out, "rb") as f:
            if f.read() != payload:
                fail("the file downloaded through the redirect differs")
    finally:
        httpd.shutdown()
        httpd.server_close()


def check_two_requests_on_one_connection(h2, h4):
    with socket.create_connection(SERVER, timeout=5) as s:
        # Kept alive: each request is answered on its own.
        for path in ("/depot/1/a", "/depot/2/b"):
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, h4)).encode())
            want = expected_301(path, h2)
            got = recv_exactly(s, len(want))
            if got != want:
                fail("keep-alive request %s got %r" % (path, got))
        # Pipelined in one segment: one chunk, so one answer, for the first.
        s.sendall(("GET /p/1 HTTP/1.1\r\nHost: %s\r\n\r\nGET /p/2 HTTP/1.1\r\nHost: %s\r\n\r\n" % (h4, h4)).encode())
        got = recv_for(s, 1.0)
        if got != expected_301("/p/1", h2):
            fail("pipelined requests got %r" % got)


def check_unmatched_is_echoed(h2):
    with socket.create_connection(SERVER, timeout=5) as s:
        req = ("GET /x HTTP/1.1\r\nHost: %s\r\n\r\n" % h2).encode()  # the target itself is not redirected
        s.sendall(req)
        got = recv_exactly(s, len(req))
        if got != req:
            fail("unmatched request echoed as %r" % got)


def check_answer_size_bound(h2, h4):
    # URL of 1952 bytes: a 4096-byte answer, sent; 1953: 4098 bytes, not sent.
    base = len("http://") + len(h2)
    for url_len, sent in ((1952, True), (1953, False)):
        path = "/" + "a" * (url_len - base - 1)
        with socket.create_connection(SERVER, timeout=5) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, h4)).encode())
            got = recv_for(s, 1.0 if sent else 0.7)
        want = expected_301(path, h2)
        if sent and (len(got) != 4096 or got != want):
            fail("URL of 1952 bytes: got %d bytes" % len(got))
        if not sent and got:
            fail("URL of 1953 bytes: got %d bytes, expected none" % len(got))


def check_http_client(h2, h4, curl_bytes):
    conn = http.client.HTTPConnection(*SERVER, timeout=5)
    conn.request("GET", "/depot/1/chunk/ab?x=1", headers={"Host": h4})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    head, _, curl_body = curl_bytes.partition(b"\r\n\r\n")
    if r.status != 301 or r.reason != "Moved Permanently":
        fail("http.client status %d %s" % (r.status, r.reason))
    if r.getheader("Location") != "http://%s/depot/1/chunk/ab?x=1" % h2:
        fail("http.client Location %r" % r.getheader("Location"))
    if body != curl_body:
        fail("http.client body %r differs from curl's" % body)
    headers = [("%s: %s" % kv) for kv in r.getheaders()]
    if "\r\n".join(["HTTP/1.1 301 Moved Permanently"] + headers).encode() != head:
        fail("http.client headers %r differ from curl's" % headers)


def main():
    names = dict(line.split() for line in open(sys.argv[1]))
    driver = sys.argv[2:]
    h2, h4 = names["H2"], names["H4"]
    curl_bytes = check_curl_exact(h2, h4)
    check_glyph(driver, "凸")  # one data event so far
    check_download_through_redirect(h2, h4)
    check_two_requests_on_one_connection(h2, h4)
    check_unmatched_is_echoed(h2)
    check_answer_size_bound(h2, h4)
    check_http_client(h2, h4, curl_bytes)
    print("http_checks: all passed")


if __name__ == "__main__":
    main()
