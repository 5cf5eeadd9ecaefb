// The probe's pure parts: what it reads from the hosts file, a TLS hello,
// a request for the page and a redirect, and the formats scripts rely on.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "probe/chunk_race.h"
#include "probe/http_probe.h"
#include "common/text.h"
#include "probe/json_text.h"
#include "probe/probe_net.h"
#include "probe/probe_service.h"
#include "probe/provider_check.h"
#include "probe/status_page.h"
#include "probe/tls_client_hello.h"
#include "tests/probe/client_hello_fixture.h"

using namespace probe;

namespace {

const std::string HOST = "st.dl.eccdnx.com";

// One hosts file text and the address that must be read from it. An empty want means that no line
// counts, so the function reports nothing found as an empty string.
struct HostsCase {
  const char* text;
  const char* want;
};

TEST(UserHostsAddress, OnlyTheUsersOwnLinesNamingTheHostExactly) {
  const std::vector<HostsCase> cases = {
      {"10.0.0.1 st.dl.eccdnx.com\n", "10.0.0.1"},
      {"10.0.0.1\tother st.dl.eccdnx.com   # note\r\n", "10.0.0.1"},
      {"127.0.0.249 st.dl.eccdnx.com\n10.0.0.2 st.dl.eccdnx.com\n", "10.0.0.2"},  // ours never count
      {"# 10.0.0.1 st.dl.eccdnx.com\n", ""},
      {"10.0.0.1 #st.dl.eccdnx.com\n", ""},
      {"10.0.0.1 x.st.dl.eccdnx.com st.dl.eccdnx.co\n", ""},
      {"10.0.0.1 ST.DL.ECCDNX.COM\n", ""},
      {"::1 st.dl.eccdnx.com\n", ""},  // the check speaks IPv4 only
      {"10.0.0.300 st.dl.eccdnx.com\n", ""},
      {"st.dl.eccdnx.com\n", ""},
      {"10.0.0.1 st.dl.eccdnx.com\n10.0.0.2 st.dl.eccdnx.com\n", "10.0.0.1"},  // the first wins
      {"10.0.0.1 a\r10.0.0.3 st.dl.eccdnx.com", "10.0.0.3"},                      // a lone CR ends a line
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(user_hosts_address(c.text, HOST), c.want) << c.text;
}

TEST(ClientHello, ReadsTheServerNameAndNothingElse) {
  std::string name;
  EXPECT_EQ(read_client_hello_sni(client_hello("cdn-qc.content.steamchina.com"), name), HelloRead::done);
  EXPECT_EQ(name, "cdn-qc.content.steamchina.com");
  EXPECT_EQ(read_client_hello_sni(client_hello("CDN.Example"), name), HelloRead::done);
  EXPECT_EQ(name, "cdn.example");
  EXPECT_EQ(read_client_hello_sni(client_hello(""), name), HelloRead::done);
  EXPECT_EQ(name, "");
  // A name that is no plain host name is not kept (it reaches the page).
  EXPECT_EQ(read_client_hello_sni(client_hello("a<b>.example"), name), HelloRead::done);
  EXPECT_EQ(name, "");
}

TEST(ClientHello, IncompleteWaitsAndOtherBytesAreNotTls) {
  const std::string hello = client_hello("h.example");
  std::string name;
  for (size_t n : {size_t{0}, size_t{1}, size_t{4}, hello.size() - 1}) {
    EXPECT_EQ(read_client_hello_sni(hello.substr(0, n), name), HelloRead::need_more) << n;
  }
  EXPECT_EQ(read_client_hello_sni("GET / HTTP/1.1\r\n\r\n", name), HelloRead::not_tls);
  std::string bad = hello;
  bad[5] = '\x02';  // a ServerHello
  EXPECT_EQ(read_client_hello_sni(bad, name), HelloRead::not_tls);
  // Lengths that run past the record are no hello, never a read past it.
  std::string cut = hello;
  cut[5 + 4 + 2 + 32] = '\x7f';  // session id longer than what follows
  EXPECT_EQ(read_client_hello_sni(cut, name), HelloRead::not_tls);
}

struct RouteCase {
  std::string request;
  PageRoute want;
};

TEST(StatusPage, RoutesAndTheRaceNeedsTokenAndOrigin) {
  const std::string token = "t0k3n";
  auto post = [](const std::string& headers) { return "POST /race HTTP/1.1\r\nHost: 127.0.0.249\r\n" + headers + "\r\n"; };
  const std::vector<RouteCase> cases = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", PageRoute::page},
      {"GET /?x=1 HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", PageRoute::page},
      {"GET /status.json HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", PageRoute::json},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", PageRoute::not_found},
      {"GET /race HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", PageRoute::not_found},
      {"DELETE /status.json HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", PageRoute::not_found},
      {"garbage", PageRoute::not_found},
      {post("X-Race-Token: t0k3n\r\nOrigin: http://127.0.0.249\r\n"), PageRoute::race},
      {post("x-race-token:t0k3n\r\norigin: http://127.0.0.249\r\n"), PageRoute::race},
      {"POST /race HTTP/1.1\r\nHost: 127.0.0.249:8080\r\nX-Race-Token: t0k3n\r\nOrigin: http://127.0.0.249:8080\r\n\r\n",
       PageRoute::race},
      {post("X-Race-Token: t0k3n\r\n"), PageRoute::forbidden},
      {post("Origin: http://127.0.0.249\r\n"), PageRoute::forbidden},
      {post("X-Race-Token: t0k3n\r\nOrigin: http://evil.example\r\n"), PageRoute::forbidden},
      {post("X-Race-Token: t0k3n\r\nOrigin: null\r\n"), PageRoute::forbidden},
      {post("X-Race-Token: t0k3\r\nOrigin: http://127.0.0.249\r\n"), PageRoute::forbidden},
      {post("X-Race-Token: t0k3nX\r\nOrigin: http://127.0.0.249\r\n"), PageRoute::forbidden},
      {"POST /race HTTP/1.1\r\nHost: 127.0.0.249\r\nX-Race-Token: t0k3n\r\nOrigin: http://127.0.0.249:80\r\n\r\n",
       PageRoute::forbidden},
      // The switch has the race's rules.
      {"POST /provider HTTP/1.1\r\nHost: 127.0.0.249\r\nX-Race-Token: t0k3n\r\nOrigin: http://127.0.0.249\r\n\r\nradio=ali",
       PageRoute::provider},
      {"POST /provider HTTP/1.1\r\nHost: 127.0.0.249\r\nOrigin: http://127.0.0.249\r\n\r\nradio=ali",
       PageRoute::forbidden},
      {"POST /provider HTTP/1.1\r\nHost: 127.0.0.249\r\nX-Race-Token: t0k3n\r\nOrigin: http://evil.example\r\n\r\n",
       PageRoute::forbidden},
      {"GET /provider HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", PageRoute::not_found},
  };
  for (const auto& c : cases) EXPECT_EQ(route_page_request(c.request, token), c.want) << c.request;
  // A run without a token accepts no race at all.
  EXPECT_EQ(route_page_request(post("X-Race-Token: \r\nOrigin: http://127.0.0.249\r\n"), ""), PageRoute::forbidden);
}

// The page's own texts are UTF-8; this file's literals are GBK.
std::string u8s(const char8_t* s) { return reinterpret_cast<const char*>(s); }

TEST(StatusPage, ChineseUnlessTheReaderPrefersAnotherLanguage) {
  const std::vector<std::pair<std::string, PageLanguage>> cases = {
      {"", PageLanguage::chinese},
      {"Accept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\n", PageLanguage::chinese},
      {"Accept-Language: zh\r\n", PageLanguage::chinese},
      {"accept-language: ZH-hans\r\n", PageLanguage::chinese},
      {"Accept-Language: en-US,en;q=0.9\r\n", PageLanguage::english},
      {"Accept-Language: en;q=0.5, zh-TW;q=0.8\r\n", PageLanguage::chinese},
      {"Accept-Language: zh;q=0.5, de\r\n", PageLanguage::english},
      {"Accept-Language: fr, zh\r\n", PageLanguage::english},  // equal q: the first
      {"Accept-Language: zh;q=0, en;q=0.1\r\n", PageLanguage::english},
      {"Accept-Language: *\r\n", PageLanguage::chinese},
      {"Accept-Language: zhx\r\n", PageLanguage::english},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(page_language("GET / HTTP/1.1\r\nHost: 127.0.0.249\r\n" + header + "\r\n"), want) << header;
  }
  StatusSnapshot s;
  EXPECT_NE(status_html(s).find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(status_html(s, PageLanguage::english).find("<html lang=\"en\">"), std::string::npos);
  EXPECT_EQ(provider_shown("qcloud", PageLanguage::chinese), u8s(u8"腾讯云"));
  EXPECT_EQ(provider_shown("qcloud", PageLanguage::english), "qcloud");
}

TEST(StatusPage, NumbersAreWrittenForPeople) {
  const std::vector<std::pair<uint64_t, std::string>> counts = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1204, "1,204"}, {1234567, "1,234,567"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(thousands(n), want);
  EXPECT_EQ(mb_per_s(13107200), "12.5 MB/s");
  EXPECT_EQ(mb_per_s(4089446), "3.9 MB/s");
  EXPECT_EQ(mb_per_s(0), "0.0 MB/s");
  EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso_utc(951868799), "2000-02-29T23:59:59Z");
  EXPECT_EQ(iso_utc(1799061610), "2027-01-04T11:20:10Z");
}

StatusSnapshot serving_snapshot() {
  StatusSnapshot s;
  s.provider = "baishan";
  s.target = "st.dl.eccdnx.com";
  s.started_at = 1000;
  s.now = 1010;
  s.version = "1.5.0";
  return s;
}

TEST(StatusPage, TheSteamAnswerSaysWhetherSteamComesThrough) {
  StatusSnapshot s = serving_snapshot();
  EXPECT_EQ(steam_answer(s, PageLanguage::chinese), u8s(u8"正在等待 Steam 的第一个请求…"));
  s.now = 1060;
  EXPECT_EQ(steam_answer(s, PageLanguage::chinese),
            u8s(u8"还没有收到 Steam 的请求：请确认 Steam 的下载地区为中国大陆，然后重启 Steam"));
  EXPECT_EQ(steam_answer(s, PageLanguage::english),
            "No request from Steam yet: make sure Steam's download region is Mainland China, then restart Steam");
  s.requests = {{"a.test", 1200, 3, 30, 1}, {"b.test", 4, 0, 6, 0}};
  EXPECT_EQ(steam_answer(s, PageLanguage::chinese), u8s(u8"Steam 正在经过 Tovrendi：已重定向 1,204 个请求（最近 1 分钟 36 个）"));
  EXPECT_EQ(steam_answer(s, PageLanguage::english), "Steam goes through Tovrendi: 1,204 requests redirected (36 in the last minute)");
  s.https_attempts = {{"a.test", 2}, {"c<x>.test", 1}};
  EXPECT_EQ(steam_answer(s, PageLanguage::english),
            "Steam goes through Tovrendi: 1,204 requests redirected (36 in the last minute) "
            "Steam tried HTTPS for a.test, c&lt;x&gt;.test: a redirect cannot help those.");
  EXPECT_NE(steam_answer(s, PageLanguage::chinese).find(u8s(u8"a.test、c&lt;x&gt;.test：重定向帮不了这些连接。")),
            std::string::npos);
}

RaceResult raced(const char* provider, uint64_t bytes_per_s, Verdict v = Verdict::ok) {
  RaceResult r;
  r.provider = provider;
  r.bytes_per_s = bytes_per_s;
  r.verdict = v;
  return r;
}

TEST(StatusPage, TheFastestAnswerOffersTheSwitchOnlyWhenItHelps) {
  StatusSnapshot s = serving_snapshot();
  EXPECT_EQ(fastest_answer(s, PageLanguage::chinese), u8s(u8"下载开始后将测速"));
  s.probe.race_state = RaceState::running;
  EXPECT_EQ(fastest_answer(s, PageLanguage::english), u8s(u8"Measuring…"));
  s.probe.race_state = RaceState::done;
  s.probe.race = {raced("baishan", 4089446), raced("qcloud", 26214400), raced("ali", 0, Verdict::refused)};
  s.probe.fastest = 1;
  EXPECT_EQ(fastest_answer(s, PageLanguage::chinese),
            u8s(u8"当前：白山云 3.9 MB/s · 最快：腾讯云 25.0 MB/s <button class=\"use\" data-provider=\"qcloud\">换用</button>"));
  s.provider = "qcloud";
  EXPECT_EQ(fastest_answer(s, PageLanguage::english), u8s(u8"Current: qcloud 25.0 MB/s · Fastest: qcloud 25.0 MB/s"));
  s.provider = "ali";
  EXPECT_EQ(fastest_answer(s, PageLanguage::english),
            u8s(u8"Current: ali refused · Fastest: qcloud 25.0 MB/s <button class=\"use\" data-provider=\"qcloud\">"
                u8"Use this one</button>"));
}

TEST(StatusPage, TheAnswersComeFirstAndThePageNeedsNothingFromOutside) {
  StatusSnapshot s = serving_snapshot();
  s.requests = {{"a.test", 7, 0, 7, 0}, {"(other)", 0, 2, 0, 2}};
  s.probe.race = {raced("baishan", 1000), raced("ksyun", 9000)};
  s.probe.fastest = 1;
  for (PageLanguage lang : {PageLanguage::chinese, PageLanguage::english}) {
    const std::string html = status_html(s, lang);
    const size_t steam = html.find("<p id=\"steam\""), fastest = html.find("<p id=\"fastest\""),
                 table = html.find("<table");
    ASSERT_NE(steam, std::string::npos);
    ASSERT_NE(fastest, std::string::npos);
    EXPECT_LT(steam, fastest);
    EXPECT_LT(fastest, table);
    EXPECT_EQ(html.find("http-equiv"), std::string::npos) << "no reload";
    EXPECT_EQ(html.find("http://"), std::string::npos) << "no outside resources";
    EXPECT_EQ(html.find(" src="), std::string::npos);
    EXPECT_NE(html.find("fetch('/status.json'"), std::string::npos) << "updated in place";
    EXPECT_NE(html.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_NE(html.find("<tr><td>(other)</td><td class=\"n\">0</td><td class=\"n\">2</td><td class=\"n\">2</td></tr>"),
              std::string::npos);
    // Each usable race row can be switched to, except the one in effect.
    EXPECT_NE(html.find("data-provider=\"ksyun\">"), std::string::npos);
    EXPECT_NE(html.find("data-provider=\"baishan\" disabled>"), std::string::npos);
  }
  const std::string json = status_json(s);
  EXPECT_NE(json.find("\"(other)\":{\"redirected\":0,\"passed\":2,\"last_minute\":{\"redirected\":0,\"passed\":2}}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(",\"version\":\"1.5.0\",\"started_at\":\"1970-01-01T00:16:40Z\",\"now\":\"1970-01-01T00:16:50Z\""),
            std::string::npos)
      << json;
}

TEST(StatusPage, OnlyOurOwnHostIsOurs) {
  // The address must be the whole value, with at most a colon and digits after it. This refuses
  // longer text that merely starts with it (127.0.0.2490), a colon with no port, and a port with a
  // letter in it (8o).
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Host: 127.0.0.249", true},        {"Host: 127.0.0.249:80", true},    {"host:127.0.0.249:65535", true},
      {"Host: 127.0.0.2490", false},      {"Host: 127.0.0.249.evil", false}, {"Host: 127.0.0.249:", false},
      {"Host: 127.0.0.249:8o", false},    {"Host: st.dl.eccdnx.com", false}, {"X-Host: 127.0.0.249", false},
      {"Referer: http://127.0.0.249/", false},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(is_own_host_request("GET / HTTP/1.1\r\n" + line + "\r\n\r\n"), want) << line;
  }
  // Only the head counts: a body that says so is not a Host header.
  EXPECT_FALSE(is_own_host_request("POST / HTTP/1.1\r\nHost: a\r\n\r\nHost: 127.0.0.249\r\n"));
}

TEST(StatusPage, ABoxOnTheLanOwnsItsOwnAddress) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.2", true},    {"10.0.0.2:8080", true}, {"10.0.0.25", false},   {"10.0.0.2.evil", false},
      {"10.0.0.2:", false},  {"127.0.0.249", false},  {"10.0.0.20:80", false}, {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(is_own_host(host, "10.0.0.2"), want) << host;
  EXPECT_FALSE(is_own_host("", ""));
}

TEST(StatusPage, ClientsAreListedPerAddress) {
  StatusSnapshot s;
  s.clients = {{"10.0.0.11", 3, 1}, {"10.0.0.12", 0, 2}, {"(other)", 5, 0}};
  const std::string json = status_json(s);
  EXPECT_NE(json.find("\"clients\":{\"10.0.0.11\":{\"redirected\":3,\"passed\":1},"
                      "\"10.0.0.12\":{\"redirected\":0,\"passed\":2},\"(other)\":{\"redirected\":5,\"passed\":0}}"),
            std::string::npos)
      << json;
  const std::string html = status_html(s);
  EXPECT_NE(html.find("<tr><td>10.0.0.12</td><td class=\"n\">0</td><td class=\"n\">2</td></tr>"), std::string::npos)
      << html;
  s.clients.clear();
  EXPECT_NE(status_json(s).find("\"clients\":{}"), std::string::npos);
}

// The headers read from every request, in one pass that ends at the first
// empty line, against a plain model that first cuts the head off whole.
std::vector<std::string> plain_head_lines(const std::string& request) {
  // Without an empty line find gives npos, and substr then keeps the whole request: a head that
  // has not ended is still read.
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  std::vector<std::string> lines;
  // Only CR LF parts lines. A lone CR or LF stays inside its line, so a header name after one is
  // not at a line's start and does not count.
  for (size_t at = 0;;) {
    const size_t end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  // The loop stores a line before it looks for the end, so there is one to erase even for an empty
  // request.
  lines.erase(lines.begin());  // the request line
  return lines;
}

// Blanks and tabs go from both ends; a CR stays, since it is part of the value here.
std::string plain_trim(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Only A to Z change, whatever the locale; bytes above 127 pass through as they are.
std::string plain_lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

// The first line named host decides, even when its value is empty. The name is trimmed and
// compared in lower case, so " Host" and "Host\t" count too, while lines without a colon are
// passed over.
std::string plain_host(const std::string& request) {
  for (const std::string& line : plain_head_lines(request)) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && plain_lower(plain_trim(line.substr(0, colon))) == "host") {
      return plain_trim(line.substr(colon + 1));
    }
  }
  return "";
}

std::string plain_user_agent(const std::string& request) {
  for (const std::string& line : plain_head_lines(request)) {
    // Stricter than the Host rule: only the first letter may differ in case, and no blank may
    // stand before the name or the colon. "User-Agent:" has 11 characters, so a line with nothing
    // after the colon is skipped and a later one may still count.
    if (line.size() > 11 && (line[0] == 'u' || line[0] == 'U') && line.compare(1, 10, "ser-Agent:") == 0) {
      std::string value = line.substr(11);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // The first line that fits decides. If its value is refused the result is empty, and later
      // lines are not tried.
      return safe_header_value(value) ? value : "";
    }
  }
  return "";
}

TEST(RequestHeaders, HostAndUserAgentAsThePlainModelReadsThem) {
  const std::vector<std::string> names = {"Host", "host", "HOST", "hOsT", " Host", "Host\t", "Hos", "Hosts",
                                          "Hist", "X-Host", "User-Agent", "user-Agent", "USER-AGENT", "User-Agent ",
                                          "Accept", ""};
  const std::vector<std::string> values = {"", " st.dl.eccdnx.com", "127.0.0.249:80 ", "\ta b\t", " Valve/Steam HTTP Client 1.0",
                                           "x\ry", "\x81\x40", "  "};
  const std::vector<std::string> breaks = {"\r\n", "\r\n", "\r\n", "\n", "\r", "\r\r\n"};
  std::mt19937 rng(17);
  for (int round = 0; round < 20000; ++round) {
    std::string request = rng() % 8 ? "GET /depot/1/chunk/ab HTTP/1.1" : "GET /";
    const int lines = static_cast<int>(rng() % 6);
    for (int i = 0; i < lines; ++i) {
      request += breaks[rng() % breaks.size()];
      request += names[rng() % names.size()];
      if (rng() % 6) request += ":";
      request += values[rng() % values.size()];
    }
    switch (rng() % 4) {
      case 0: break;                                      // the head never ends
      case 1: request += "\r\n"; break;                 // nor here
      case 2: request += "\r\n\r\n"; break;           // a whole head
      case 3: request += "\r\n\r\nHost: body\r\nUser-Agent: body\r\n"; break;  // a body after it
    }
    ASSERT_EQ(std::string(request_host(request)), plain_host(request)) << testing::PrintToString(request);
    ASSERT_EQ(std::string(request_user_agent(request)), plain_user_agent(request)) << testing::PrintToString(request);
  }
}

TEST(Ascii, ClassesAsTheCLocaleHasThem) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    // The int is passed to the C functions, not the char: where char is signed, bytes from 128 up
    // would be negative, which those functions do not accept. For these bytes the expected answer
    // is fixed: in no class, and unchanged by lowering.
    EXPECT_EQ(ascii_digit(c), i < 128 && std::isdigit(i) != 0) << i;
    EXPECT_EQ(ascii_xdigit(c), i < 128 && std::isxdigit(i) != 0) << i;
    EXPECT_EQ(ascii_lower(c), i < 128 ? static_cast<char>(std::tolower(i)) : c) << i;
  }
}

// What the check and the race ask the client's own chunk with: the newest
// chunk request of the Steam client's, its path and the User-Agent it came
// with, read when asked. Another tool's chunk request (curl's, a browser's)
// is not the client's: it is not kept and starts no race.
TEST(ProbeService, KeepsTheLastChunkAndTheUserAgentItCameWith) {
  auto service = std::make_unique<ProbeService>();
  service->configure({});  // no providers: the race the first chunk starts ends at once
  using Client = std::pair<std::string, std::string>;
  EXPECT_EQ(service->last_client(), Client());
  auto get = [](const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: st.dl.eccdnx.com\r\n" + headers + "\r\n";
  };
  struct Step {
    const char* name;
    std::string request;
    Client after;
  };
  const Client first = {"/depot/1/chunk/aa", "Valve/Steam HTTP Client 1.0"};
  const Client last = {"/depot/1/chunk/dd", "Valve/Steam 2"};
  const Step before_the_client[] = {
      {"curl's chunk", get("/depot/1/chunk/a0", "User-Agent: curl/7.88.1\r\n"), {}},
      {"a chunk with no agent", get("/depot/1/chunk/a1", ""), {}},
      {"an agent that only contains it", get("/depot/1/chunk/a2", "User-Agent: x Valve/Steam\r\n"), {}},
      {"the agent in the body", get("/depot/1/chunk/a3", "") + "User-Agent: Valve/Steam\r\n", {}},
  };
  for (const Step& step : before_the_client) {
    service->note_redirected_request(step.request);
    EXPECT_EQ(service->last_client(), step.after) << step.name;
  }
  EXPECT_EQ(service->view().race_state, RaceState::waiting) << "no race for any tool's chunk";
  const Step steps[] = {
      {"the client's chunk", get("/depot/1/chunk/aa", "User-Agent: " + first.second + "\r\n"), first},
      {"no chunk", get("/depot/1/manifest/2/3", "User-Agent: Valve/Steam\r\n"), first},
      {"an unsafe query", get("/depot/1/chunk/bb?x=\x01", "User-Agent: Valve/Steam\r\n"), first},
      {"control bytes in the agent", get("/depot/1/chunk/bb?q=1", "User-Agent: Valve/Steam\x01\r\n"), first},
      {"curl's chunk after it", get("/depot/1/chunk/cc", "User-Agent: curl/7.88.1\r\n"), first},
      {"lower case, blanks", get("/depot/1/chunk/dd", "user-Agent:   Valve/Steam 2\r\n"), last},
  };
  for (const Step& step : steps) {
    service->note_redirected_request(step.request);
    EXPECT_EQ(service->last_client(), step.after) << step.name;
  }
  EXPECT_EQ(service->last_chunk_path(), "/depot/1/chunk/dd");
  // Another worker's newer chunk wins over this thread's.
  const int64_t before = probe_net::now_ms();
  while (probe_net::now_ms() == before) std::this_thread::yield();
  std::thread([&] { service->note_redirected_request(get("/depot/2/chunk/ee", "User-Agent: Valve/Steam W\r\n")); }).join();
  EXPECT_EQ(service->last_client(), Client("/depot/2/chunk/ee", "Valve/Steam W"));
  EXPECT_TRUE(service->wait_idle(10000)) << "the race the first chunk started";
}

TEST(ChunkPath, TheFormOfAClientsChunk) {
  // The depot is one or more decimal digits and the chunk one or more hex digits in either case.
  // Only a query may follow; a further slash is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/depot/731/chunk/0123abcdef", true}, {"/depot/731/chunk/ABCDEF?x=1&y", true},
      {"/depot/731/chunk/", false},          {"/depot//chunk/ab", false},
      {"/depot/7a/chunk/ab", false},          {"/depot/731/manifest/5/5", false},
      {"/depot/731/chunk/ab/cd", false},     {"/depot/731/chunk/xyz", false},
      {"depot/731/chunk/ab", false},         {"/", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_chunk_path(path), want) << path;
}

TEST(ChunkPath, TheOnePassCheckIsTheFormAndTheSafePathTogether) {
  // Paths made of the form's own pieces and the bytes either rule refuses.
  const std::vector<std::string> pieces = {"/depot/", "/chunk/", "7", "31", "ab", "F", "g", "?", "x=1", "/",
                                           " ", "\t", std::string(1, '\x7f'), std::string(1, '\x80'),
                                           std::string(1, '\0'), "depot", "chunk"};
  std::mt19937 rng(20261221);
  for (int n = 0; n < 20000; ++n) {
    std::string path = rng() % 4 ? "/depot/" : "";
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) path += pieces[rng() % pieces.size()];
    if (rng() % 2) {
      // Half the rounds get a proper front, since loose pieces seldom form a whole chunk path and
      // the accepting side would hardly be tested. substr drops the first 7 characters, the length
      // of "/depot/": "/depot/ab?" may become "/depot/31/chunk/ab?". The min keeps the start
      // inside a shorter path, where substr would throw.
      path = "/depot/" + std::to_string(rng() % 1000) + "/chunk/" + path.substr(std::min<size_t>(path.size(), 7));
    }
    ASSERT_EQ(is_safe_chunk_path(path), is_chunk_path(path) && safe_request_path(path)) << testing::PrintToString(path);
  }
}

// A GET's target cut the plain way: after "GET ", up to the first CR LF,
// then up to the first space.
std::string plain_get_target(const std::string& request) {
  if (request.compare(0, 4, "GET ") != 0) return "";
  const std::string line = request.substr(4, request.find("\r\n") - 4);
  return line.substr(0, line.find(' '));
}

// The head reader's target, checked, against cutting the target the plain
// way and checking it then, over requests strung from the pieces either
// cares for.
TEST(ChunkPath, TheRequestCheckIsTheTargetReadThenChecked) {
  const std::vector<std::string> pieces = {"/depot/", "/chunk/", "12", "ab", "F", "?", "x=1", "/", " ", "\r\n",
                                           "\r", "\n", "\t", "HTTP/1.1", std::string(1, '\x7f'),
                                           std::string(1, '\x80'), std::string(1, '\0')};
  std::mt19937 rng(20270103);
  for (int n = 0; n < 20000; ++n) {
    std::string request = rng() % 8 ? "GET " : rng() % 2 ? "GET" : "HEAD ";
    if (rng() % 2) request += "/depot/" + std::to_string(rng() % 1000) + "/chunk/";
    for (int k = static_cast<int>(rng() % 6); k > 0; --k) request += pieces[rng() % pieces.size()];
    const RequestHead head = read_request_head(request);
    ASSERT_EQ(std::string(get_request_path(head)), plain_get_target(request)) << testing::PrintToString(request);
    ASSERT_EQ(is_safe_chunk_request(head), is_safe_chunk_path(plain_get_target(request)))
        << testing::PrintToString(request);
  }
}

TEST(HttpLocation, PlainHttpOnly) {
  // The URL goes in as the address of the page that redirected and comes out as the new one. A
  // location with only a path therefore keeps this host and port.
  HttpUrl u{"old.example", 8080, "/old"};
  ASSERT_TRUE(parse_http_location("/new?x=1", u));
  EXPECT_EQ(u.host, "old.example");
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(u.path, "/new?x=1");
  ASSERT_TRUE(parse_http_location("HTTP://cdn.example:81/a/b", u));
  EXPECT_EQ(u.host, "cdn.example");
  EXPECT_EQ(u.port, 81);
  EXPECT_EQ(u.path, "/a/b");
  // The URL still holds port 81 and /a/b from the step before. With a host named, both must fall
  // back to 80 and "/" and not be carried over.
  ASSERT_TRUE(parse_http_location("http://cdn.example", u));
  EXPECT_EQ(u.port, 80);
  EXPECT_EQ(u.path, "/");
  // Refused are other schemes, a missing host, user information, ports outside 1 to 65535, blanks
  // and line breaks, and the // form that names a host without a scheme.
  for (const char* bad : {"https://cdn.example/a", "ftp://x/", "http://", "http://user@cdn.example/", "http://a:0/",
                          "http://a:99999/", "http://a b/", "//cdn.example/a", "/a b", "/a\r\nX: y", ""}) {
    EXPECT_FALSE(parse_http_location(bad, u)) << bad;
  }
}

TEST(ProbeRequest, OutsideInputNeverShapesTheRequestLine) {
  HttpProbeRequest r;
  r.host = "h.example";
  r.path = "/a b HTTP/1.1\r\nX: y";
  r.user_agent = "evil\r\nX-Injected: 1";
  r.range = "bytes=0-0";
  const std::string req = build_probe_request(r);
  // rfind from position 0 can only match at the start, so this is a prefix test. It shows that a
  // path with a blank or line break is replaced whole by "/", not cut at the bad byte.
  EXPECT_EQ(req.rfind("GET / HTTP/1.1\r\nHost: h.example\r\n", 0), 0u) << req;
  EXPECT_EQ(req.find("X-Injected"), std::string::npos);
  EXPECT_NE(req.find("\r\nRange: bytes=0-0\r\n"), std::string::npos);
  r.path = "/depot/1/chunk/ab?x=1";
  r.user_agent = "Valve/Steam HTTP Client 1.0";
  const std::string ok = build_probe_request(r);
  EXPECT_EQ(ok.rfind("GET /depot/1/chunk/ab?x=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(ok.find("\r\nUser-Agent: Valve/Steam HTTP Client 1.0\r\n"), std::string::npos);
}

std::vector<CheckResult> sample_check() {
  std::vector<CheckResult> r(4);
  r[0] = {"ksyun", "dl.steam.clngaa.com", "10.1.2.3", 12, 206, Verdict::ok};
  r[1] = {"wangsu", "cdn-ws.content.steamchina.com", "10.1.2.4", 30, 401, Verdict::token, true};
  r[2] = {"qcloud", "cdn-qc.content.steamchina.com", "", -1, -1, Verdict::no_address};
  r[3] = {"ali", "cdn-ali.content.steamchina.com", "", -1, -1, Verdict::dns_timeout};
  return r;
}

TEST(CheckFormats, LinesAndJsonAsScriptsReadThem) {
  EXPECT_EQ(format_check_lines(sample_check()),
            "ksyun dl.steam.clngaa.com 10.1.2.3 12 206 ok\n"
            "wangsu cdn-ws.content.steamchina.com 10.1.2.4 30 401 token resolver-reads-hosts\n"
            "qcloud cdn-qc.content.steamchina.com - - - no-address\n"
            "ali cdn-ali.content.steamchina.com - - - dns-timeout\n");
  EXPECT_EQ(format_check_json(sample_check()),
            "[{\"provider\":\"ksyun\",\"target\":\"dl.steam.clngaa.com\",\"address\":\"10.1.2.3\",\"connect_ms\":12,"
            "\"http_status\":206,\"verdict\":\"ok\",\"resolver_reads_hosts\":false},"
            "{\"provider\":\"wangsu\",\"target\":\"cdn-ws.content.steamchina.com\",\"address\":\"10.1.2.4\","
            "\"connect_ms\":30,\"http_status\":401,\"verdict\":\"token\",\"resolver_reads_hosts\":true},"
            "{\"provider\":\"qcloud\",\"target\":\"cdn-qc.content.steamchina.com\",\"address\":null,"
            "\"connect_ms\":null,\"http_status\":null,\"verdict\":\"no-address\",\"resolver_reads_hosts\":false},"
            "{\"provider\":\"ali\",\"target\":\"cdn-ali.content.steamchina.com\",\"address\":null,"
            "\"connect_ms\":null,\"http_status\":null,\"verdict\":\"dns-timeout\",\"resolver_reads_hosts\":false}]");
  const std::vector<std::pair<Verdict, const char*>> names = {
      {Verdict::ok, "ok"},           {Verdict::token, "token"},     {Verdict::no_address, "no-address"},
      {Verdict::dns_error, "dns-error"}, {Verdict::dns_timeout, "dns-timeout"},
      {Verdict::refused, "refused"}, {Verdict::timeout, "timeout"}, {Verdict::error, "error"}};
  for (const auto& [v, name] : names) EXPECT_STREQ(verdict_name(v), name);
}

TEST(StatusPage, OutsideInputIsEscapedInBothForms) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01\xe4"), "\"a\\\"b\\\\c\\u000a\\u0001\\u00e4\"");
  StatusSnapshot s;
  s.https_attempts = {{"x\"y<script>alert(1)</script>", 2}};
  s.race_token = "tok";
  const std::string html = status_html(s);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("x&quot;y&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("<meta name=\"race-token\" content=\"tok\">"), std::string::npos);
  const std::string json = status_json(s);
  EXPECT_NE(json.find("\"attempts\":{\"x\\\"y<script>alert(1)</script>\":2}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"fastest\":null"), std::string::npos);
  EXPECT_NE(json.find("\"provider\":null,\"target\":null"), std::string::npos);
}

// The client's query may carry the CDN's token: the page is for any local
// user, so both forms show the path with "?…" in the query's place.
TEST(StatusPage, TheChunkPathIsShownWithoutItsQuery) {
  struct Case {
    std::string path, json, html;
  };
  const std::vector<Case> cases = {
      {"/depot/1/chunk/ab?token=s3cr3t&e=1", "\"path\":\"/depot/1/chunk/ab?\\u2026\"", ": /depot/1/chunk/ab?&hellip;</p>"},
      {"/depot/1/chunk/ab?", "\"path\":\"/depot/1/chunk/ab?\\u2026\"", ": /depot/1/chunk/ab?&hellip;</p>"},
      {"/depot/1/chunk/ab", "\"path\":\"/depot/1/chunk/ab\"", ": /depot/1/chunk/ab</p>"},
      {"", "\"path\":null", "<p id=\"race-state\">waiting</p>"},
  };
  for (const auto& c : cases) {
    StatusSnapshot s;
    s.probe.race_path = c.path;
    const std::string json = status_json(s), html = status_html(s);
    EXPECT_NE(json.find(c.json), std::string::npos) << c.path << "\n" << json;
    EXPECT_NE(html.find(c.html), std::string::npos) << c.path;
    EXPECT_EQ(json.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(html.find("s3cr3t"), std::string::npos);
  }
}

// A race row says why a provider is not ok, and only an ok one has a rate.
TEST(StatusPage, RaceRowsCarryTheirReasonAndOnlyOkOnesARate) {
  StatusSnapshot s;
  s.probe.race_state = RaceState::done;
  RaceResult ok;
  ok.provider = "ksyun";
  ok.bytes = 1000;
  ok.bytes_per_s = 5000;
  ok.verdict = Verdict::ok;
  RaceResult cut = ok;
  cut.provider = "ali";
  cut.bytes_per_s = 90000;  // what a cut answer would have scored: not shown
  cut.verdict = Verdict::error;
  cut.reason = "cut short";
  s.probe.race = {ok, cut};
  const std::string json = status_json(s);
  EXPECT_NE(json.find("\"bytes_per_s\":5000,\"first_byte_ms\":null,\"verdict\":\"ok\",\"reason\":null}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"bytes_per_s\":null,\"first_byte_ms\":null,\"verdict\":\"error\",\"reason\":\"cut short\"}"),
            std::string::npos)
      << json;
  const std::string html = status_html(s, PageLanguage::english);
  EXPECT_NE(html.find("<td>error</td><td>cut short</td>"), std::string::npos);
  EXPECT_EQ(html.find("0.1 MB/s"), std::string::npos) << "90000 B/s is not shown";
}

TEST(StatusPage, CountsAreListedOnceEachInTheirOrder) {
  StatusSnapshot s;
  for (size_t rows : {0u, 1u, 3u}) {
    s.requests.clear();
    s.https_attempts.clear();
    std::string requests, attempts;
    for (size_t i = 0; i < rows; ++i) {
      std::string host = "h";
      host += std::to_string(i);
      s.requests.push_back({host, i + 1, 2 * i});
      s.https_attempts.push_back({host, 7 * i});
      requests += (i ? "," : "");
      requests += "\"" + host + "\":{\"redirected\":" + std::to_string(i + 1) +
                  ",\"passed\":" + std::to_string(2 * i) + ",\"last_minute\":{\"redirected\":0,\"passed\":0}}";
      attempts += (i ? "," : "");
      attempts += "\"" + host + "\":" + std::to_string(7 * i);
    }
    const std::string json = status_json(s);
    EXPECT_NE(json.find("\"requests\":{" + requests + "},\"https\":{"), std::string::npos) << json;
    EXPECT_NE(json.find("\"attempts\":{" + attempts + "}}"), std::string::npos) << json;
  }
}

// The table in use shows on the page and in /status.json; a target whose
// name no longer exists gets the hint with its key, on the page only.
TEST(StatusPage, SaysWhichTableAndNamesAStaleTarget) {
  StatusSnapshot s;
  EXPECT_NE(status_json(s).find(",\"table\":\"built-in\","), std::string::npos) << status_json(s);
  s.table = "/etc/tovrendi/tovrendi.conf";
  s.settings_file = "/etc/tovrendi/tovrendi.conf";
  s.target_keys = {{"a.test", "H1"}, {"q.test", "H9"}};
  CheckResult gone;
  gone.provider = "qcloud";
  gone.target = "q.test";
  gone.verdict = Verdict::no_address;
  CheckResult slow = gone;
  slow.provider = "ksyun";
  slow.target = "a.test";
  slow.verdict = Verdict::timeout;
  s.probe.check = {slow, gone};
  EXPECT_NE(status_json(s).find(",\"table\":\"/etc/tovrendi/tovrendi.conf\","), std::string::npos);
  const std::string html = status_html(s);
  EXPECT_NE(html.find("(host table): /etc/tovrendi/tovrendi.conf</p>"), std::string::npos) << html;
  // UTF-8, as the page says it is, whatever the program's own texts are.
  EXPECT_NE(html.find("<p class=\"no\" id=\"stale-qcloud\">\xE7\x9B\xAE\xE6\xA0\x87\xE4\xB8\xBB\xE6\x9C\xBA"
                      "\xE5\xB7\xB2\xE6\x97\xA0\xE8\xA7\xA3\xE6\x9E\x90\xEF\xBC\x8C\xE5\x8F\xAF\xE5\x9C\xA8 "
                      "/etc/tovrendi/tovrendi.conf \xE4\xB8\xAD\xE6\x9B\xB4\xE6\x8D\xA2: H9 q.test</p>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("stale-ksyun"), std::string::npos);
}

TEST(StatusPage, AnswerCarriesItsLength) {
  const std::string a = page_answer(404, "Not Found", "text/plain", "not found\n");
  EXPECT_EQ(a.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(a.find("\r\nContent-Length: 10\r\n"), std::string::npos);
  // The last 14 bytes are the 4 that end the head and the 10 of the body, so nothing follows the
  // stated length.
  EXPECT_EQ(a.substr(a.size() - 14), "\r\n\r\nnot found\n");
}

}  // namespace
