#!/usr/bin/env python3
"""What the provider check, the race and the status page show, against the
simulated providers (providers_sim.py, whose namespaces this runs in).

Run by e2e.sh against the Windows program under Wine; it only talks to
loopback addresses. Exits non-zero with a message on the first difference.

usage:
  probe_checks.py dialog LIST CONTROLS [PROVIDER=ADDRESS ...]
      the provider dialog once every row is in: LIST and CONTROLS as the
      driver's list and controls print them. The rows as the simulation sets
      them, the recommendation line and the select button for the usable
      provider with the shortest connect time; prints that provider's name.
  probe_checks.py serving REDIRECTED_HOST HTTPS_HOST
      while serving: a chunk request starts the race, /status.json shows it
      done as the rates say; the page, POST /race and the HTTPS count.
  probe_checks.py https-taken REDIRECTED_HOST
      while serving with 127.0.0.249:443 held by another program: the page
      says so, and the requests on port 80 are answered as ever.
"""
import http.client
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import providers_sim  # noqa: E402

SERVER = ("127.0.0.249", 80)
CHUNK_PATH = "/depot/731/chunk/0f3a9be2c4d1?token=abc"
CLIENT_AGENT = "Valve/Steam HTTP Client 1.0"


def fail(msg):
    print("probe_checks: " + msg, file=sys.stderr)
    sys.exit(1)


def expect(what, got, want):
    if got != want:
        fail("%s: got %r, expected %r" % (what, got, want))


def kind(name):
    return providers_sim.DEFAULT[name][0]


# What the check says of each kind of simulated provider: (status, verdict,
# whether it connects).
CHECK_OF = {
    "rate": ("206", "ok", True),
    "status": (None, "token", True),  # the 401 itself
    "closed": ("-", "refused", False),
    "silent": ("-", "timeout", True),
}


def unescape(escaped):
    """The driver's text back as it was: \\r, \\n and \\\\ undone."""
    return re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), escaped)


CAPTIONS = {"ksyun": "金山云", "baishan": "白山云", "hicloud": "华为云",
            "wangsu": "网宿", "qcloud": "腾讯云", "ali": "阿里云"}
DIALOG_WORDS = {"rate": "可用", "status": "需要令牌", "closed": "拒绝连接", "silent": "超时"}


def dialog(listing, controls, overrides):
    lines = unescape(listing).splitlines()
    expect("columns", lines[0], "columns=服务商|地址|连接(ms)|结论")
    rows = [l[len("row="):].split("|") for l in lines[1:] if l.startswith("row=")]
    expect("rows in the window's order", [r[0] for r in rows], [CAPTIONS[n] for n in providers_sim.ORDER])
    usable = []
    for name, (caption, address, connect_ms, verdict) in zip(providers_sim.ORDER, rows):
        expect(name + " address", address, overrides.get(name, providers_sim.ADDRESSES[name]))
        expect(name + " verdict", verdict, DIALOG_WORDS[kind(name)])
        if CHECK_OF[kind(name)][2]:
            if not connect_ms.isdigit() or int(connect_ms) >= 2000:
                fail("%s: connect time %r is no time under 2 s" % (name, connect_ms))
        else:
            expect(name + " connect time", connect_ms, "-")
        if kind(name) == "rate":
            usable.append((int(connect_ms), len(usable), name))
    ms, _, best = min(usable)
    by_id = {}
    for line in controls.splitlines():
        fields = dict(f.split("=", 1) for f in line.split(" caption=")[0].split(" ") if "=" in f)
        fields["caption"] = unescape(line.split(" caption=", 1)[1]) if " caption=" in line else ""
        by_id[fields.get("id")] = fields
    expect("recommendation", by_id["201"]["caption"], "推荐：%s（连接 %d ms）" % (CAPTIONS[best], ms))
    expect("select button", (by_id["202"]["caption"], by_id["202"]["visible"]), ("选择 " + CAPTIONS[best], "1"))
    expect("close button", by_id["2"]["caption"], "关闭")
    print(best)


def request(method, path, host="127.0.0.249", headers=None, body=None, timeout=10):
    c = http.client.HTTPConnection(*SERVER, timeout=timeout)
    h = {"Host": host}
    h.update(headers or {})
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data


def status_json():
    status, headers, body = request("GET", "/status.json")
    expect("/status.json status", status, 200)
    if "json" not in headers.get("content-type", ""):
        fail("/status.json content type %r" % headers.get("content-type"))
    return json.loads(body)


def wait_race(seconds=40):
    """The status once the race is done (polled: the page is what shows it)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        s = status_json()
        if s["race"]["state"] == "done":
            return s
        time.sleep(0.2)
    fail("the race was not done within %d s: %r" % (seconds, s["race"]))


# What the race says of each kind: (verdict, http_status, body bytes).
RACE_OF = {
    "rate": ("ok", 206, providers_sim.CHUNK_SIZE),
    "status": ("refused", None, None),
    "closed": ("refused", None, 0),
    "silent": ("timeout", None, 0),
}


def check_race(s):
    race = s["race"]
    # Shown without its query, which may carry the CDN's token.
    expect("race path", race["path"], CHUNK_PATH.split("?")[0] + "?\u2026")
    results = race["results"]
    expect("race providers", sorted(r["provider"] for r in results), sorted(providers_sim.ORDER))
    by_name = {r["provider"]: r for r in results}
    for name in providers_sim.ORDER:
        r = by_name.get(name)
        if r is None:
            fail("no race result for " + name)
        expect(name + " race target", r["target"], providers_sim.TARGETS[name])
        verdict, http_status, size = RACE_OF[kind(name)]
        if kind(name) == "status":
            http_status = providers_sim.DEFAULT[name][1]
        expect(name + " race verdict", r["verdict"], verdict)
        if http_status is not None:
            expect(name + " race status", r["http_status"], http_status)
        if size is not None:
            expect(name + " race bytes", r["bytes"], size)
    served = [n for n in providers_sim.ORDER if kind(n) == "rate"]
    by_rate = sorted(served, key=lambda n: -providers_sim.DEFAULT[n][1])
    by_speed = sorted(served, key=lambda n: -by_name[n]["bytes_per_s"])
    expect("ranking by bytes per second", by_speed, by_rate)
    expect("fastest", race["fastest"], by_rate[0])


def check_page_and_race_token():
    status, headers, body = request("GET", "/")
    expect("page status", status, 200)
    if "text/html" not in headers.get("content-type", ""):
        fail("page content type %r" % headers.get("content-type"))
    page = body.decode("utf-8", "replace")
    marker = '<meta name="race-token" content="'
    if marker not in page:
        fail("the page carries no race token")
    token = page.split(marker, 1)[1].split('"', 1)[0]
    if len(token) < 16:
        fail("race token %r is too short to be random" % token)
    for name in providers_sim.ORDER:
        if name not in page:
            fail("the page does not show " + name)
    return token


def post_race(token, origin):
    headers = {"Content-Length": "0"}
    if token is not None:
        headers["X-Race-Token"] = token
    if origin is not None:
        headers["Origin"] = origin
    status, _, _ = request("POST", "/race", headers=headers, body=b"")
    return status


def chunk_request(host):
    """The client's own chunk request, answered with the 301 as before."""
    status, headers, _ = request("GET", CHUNK_PATH, host=host, headers={"User-Agent": CLIENT_AGENT})
    expect("chunk request status", status, 301)
    return headers.get("location", "")


def https_attempt(host):
    # Nothing answers TLS there: the attempt fails, as it must, and is counted.
    r = subprocess.run(["curl", "-sk", "--max-time", "5", "https://%s/" % host,
                        "--resolve", "%s:443:127.0.0.249" % host], capture_output=True)
    if r.returncode == 0:
        fail("an HTTPS request to %s got an answer" % host)


def serving(redirected_host, https_host):
    location = chunk_request(redirected_host)
    if not location.endswith(CHUNK_PATH):
        fail("the 301 lost the path: " + location)
    s = wait_race()
    check_race(s)
    # The race went where the check found each provider: by DNS, although
    # the hosts file now points most of their targets at us.
    for c in s["check"]:
        expect(c["provider"] + " checked at", c["address"], providers_sim.ADDRESSES[c["provider"]])
    counts = s["requests"].get(redirected_host)
    if not counts or counts["redirected"] < 1:
        fail("the chunk request is not counted under %s: %r" % (redirected_host, s["requests"]))

    token = check_page_and_race_token()
    for why, tok, origin in [("no token", None, "http://127.0.0.249"),
                             ("a wrong token", "0" * len(token), "http://127.0.0.249"),
                             ("another origin", token, "http://evil.example"),
                             ("no origin", token, None)]:
        st = post_race(tok, origin)
        if 200 <= st < 300:
            fail("POST /race with %s was taken (%d)" % (why, st))
        expect("race state after a POST with " + why, status_json()["race"]["state"], "done")
    st = post_race(token, "http://127.0.0.249")
    if not 200 <= st < 300:
        fail("POST /race from the page itself was refused (%d)" % st)
    # It runs again (the silent provider alone keeps it going for seconds),
    # and ends as the first one did.
    expect("race state after the page's POST", status_json()["race"]["state"], "running")
    check_race(wait_race())

    expect("other path", request("GET", "/nothing-here")[0], 404)
    expect("other method", request("DELETE", "/")[0], 404)
    # A handled host is answered as before, never with the page.
    expect("the page's path for a handled host", request("GET", "/", host=redirected_host)[0], 301)

    https_attempt(https_host)
    deadline = time.monotonic() + 10
    while True:
        h = status_json()["https"]
        if h["attempts"].get(https_host, 0) >= 1:
            break
        if time.monotonic() > deadline:
            fail("the HTTPS attempt is not counted under %s: %r" % (https_host, h))
        time.sleep(0.1)
    expect("HTTPS listener", h["listener"], "listening")


def https_taken(redirected_host):
    expect("HTTPS listener", status_json()["https"]["listener"], "port taken")
    location = chunk_request(redirected_host)
    if not location.endswith(CHUNK_PATH):
        fail("the 301 lost the path: " + location)


def measure_off(redirected_host):
    location = chunk_request(redirected_host)
    if not location.endswith(CHUNK_PATH):
        fail("the 301 lost the path: " + location)
    s = status_json()
    expect("measure", s["measure"], False)
    expect("race state", s["race"]["state"], "waiting")
    expect("HTTPS listener", s["https"]["listener"], "off")
    _, _, body = request("GET", "/")
    marker = b'<meta name="race-token" content="'
    token = body.split(marker, 1)[1].split(b'"', 1)[0].decode() if marker in body else ""
    expect("POST /race", post_race(token, "http://127.0.0.249"), 409)


def main(argv):
    if argv[:1] == ["dialog"] and len(argv) >= 3:
        dialog(argv[1], argv[2], dict(a.split("=", 1) for a in argv[3:]))
        return 0
    elif argv[:1] == ["serving"] and len(argv) == 3:
        serving(argv[1], argv[2])
    elif argv[:1] == ["https-taken"] and len(argv) == 2:
        https_taken(argv[1])
    elif argv[:1] == ["measure-off"] and len(argv) == 2:
        measure_off(argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print("probe_checks: %s passed" % argv[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
