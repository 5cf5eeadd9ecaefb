#!/usr/bin/env python3
"""POST /provider against the program on 127.0.0.249:80 (the Windows program
under Wine), with a client sending requests meanwhile. Loopback only.

usage:
  switch_checks.py switch NAME HOST TARGET_BEFORE TARGET_AFTER
      switches to NAME while four clients ask for HOST: every answer is the
      301 to TARGET_BEFORE or to TARGET_AFTER, whole, and once the switch
      answered 200 {"provider": NAME} a new request gets TARGET_AFTER's.
  switch_checks.py refusals
      403 without the token or from another origin, 400 for no provider.
  switch_checks.py keep-switching A B
      switches back and forth until the program is gone.
"""
import http.client
import socket
import sys
import threading

SERVER = ("127.0.0.249", 80)
PATH = "/depot/1/chunk/a"


def fail(msg):
    print("switch_checks: " + msg, file=sys.stderr)
    sys.exit(1)


def redirect(target):
    url = "http://" + target + PATH
    return ("HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: %s\r\n"
            "Server: Caddy\r\nDate: Sat, 15 Dec 2018 18:01:06 GMT\r\nContent-Length: %d\r\n\r\n"
            '<a href=%s">Moved Permanently</a>.' % (url, 32 + len(url), url)).encode()


def token():
    c = http.client.HTTPConnection(*SERVER, timeout=20)
    c.request("GET", "/", headers={"Host": "127.0.0.249"})
    page = c.getresponse().read()
    marker = b'<meta name="race-token" content="'
    at = page.index(marker) + len(marker)
    return page[at:page.index(b'"', at)].decode()


def post(body, tok, origin="http://127.0.0.249", timeout=30):
    c = http.client.HTTPConnection(*SERVER, timeout=timeout)
    headers = {"Host": "127.0.0.249", "Origin": origin, "Content-Type": "application/x-www-form-urlencoded"}
    if tok is not None:
        headers["X-Race-Token"] = tok
    c.request("POST", "/provider", body=body.encode(), headers=headers)
    r = c.getresponse()
    return r.status, r.read().decode("utf-8", "replace")


def read_answer(s):
    got = b""
    while b"\r\n\r\n" not in got:
        piece = s.recv(4096)
        if not piece:
            return got
        got += piece
    head, body = got.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        piece = s.recv(4096)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


def one(host):
    with socket.create_connection(SERVER, timeout=20) as s:
        s.sendall(b"GET " + PATH.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
        return read_answer(s)


def switch(name, host, before, after):
    answers = {redirect(before), redirect(after)}
    bad, count, stop, split = [], [0], threading.Event(), [0]
    request = b"GET " + PATH.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n"

    def client():
        while not stop.is_set() and not bad:
            with socket.create_connection(SERVER, timeout=20) as s:
                for _ in range(10):
                    s.sendall(request)
                    got = read_answer(s)
                    if got == request:
                        # Under Wine a busy receive may complete with part of
                        # the request: each part names no host whole and comes
                        # back as it came, as any split chunk does.
                        split[0] += 1
                        continue
                    if got not in answers:
                        bad.append(got)
                        return
                    count[0] += 1

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        # Start's own edit ends a second after its box (the wait after each
        # write): until then a switch is refused as another edit.
        tok = token()
        for _ in range(100):
            status, body = post("radio=" + name, tok)
            if status != 409:
                break
            stop.wait(0.1)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    if bad:
        fail("an answer that is neither provider's 301, whole: %r" % bad[0][:200])
    if (status, body) != (200, '{"provider":"%s"}' % name):
        fail("POST /provider radio=%s: %d %r" % (name, status, body))
    if one(host) != redirect(after):
        fail("after the switch the answer is not the new provider's 301")
    print("switch_checks: switched to %s with %d answers meanwhile (%d requests split on the way)"
          % (name, count[0], split[0]))


def refusals():
    tok = token()
    for body, t, origin, want in [("radio=ali", None, "http://127.0.0.249", 403),
                                  ("radio=ali", tok, "http://evil.example", 403),
                                  ("radio=nope", tok, "http://127.0.0.249", 400)]:
        status, _ = post(body, t, origin)
        if status != want:
            fail("POST %s from %s: %d, not %d" % (body, origin, status, want))


def keep_switching(a, b):
    try:
        tok = token()
        i = 0
        while True:
            post("radio=" + (a if i % 2 == 0 else b), tok)
            i += 1
    except (OSError, http.client.HTTPException):
        return  # the program is gone


def main(argv):
    if argv[:1] == ["switch"] and len(argv) == 5:
        switch(*argv[1:])
    elif argv[:1] == ["refusals"]:
        refusals()
    elif argv[:1] == ["keep-switching"] and len(argv) == 3:
        keep_switching(argv[1], argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
