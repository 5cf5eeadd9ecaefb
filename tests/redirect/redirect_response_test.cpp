#include "redirect/redirect_response.h"

#include <gtest/gtest.h>

#include <random>

#include "common/text.h"

namespace {

const std::string kH2 = "cdn-ws.content.steamchina.com";  // 29 bytes

std::string expected_answer(const std::string& url) {
  return "HTTP/1.1 301 Moved Permanently\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Location: " + url + "\r\n"
         "Server: Caddy\r\n"
         "Date: Sat, 15 Dec 2018 18:01:06 GMT\r\n"
         "Content-Length: " + std::to_string(32 + url.size()) + "\r\n"
         "\r\n"
         "<a href=" + url + "\">Moved Permanently</a>.";
}

TEST(RedirectTemplate, Is184BytesWithItsMarkers) {
  EXPECT_EQ(REDIRECT_TEMPLATE.size(), 184u);
}

TEST(RedirectResponse, WorkedExampleIsByteExact) {
  std::string req = "GET /depot/1/chunk/ab HTTP/1.1\r\nHost: st.dl.bscstorage.net\r\n\r\n";
  std::string answer = build_redirect_response(req, kH2);
  EXPECT_EQ(answer.size(), 296u);
  EXPECT_EQ(answer, expected_answer("http://" + kH2 + "/depot/1/chunk/ab"));
  EXPECT_NE(answer.find("\r\nContent-Length: 85\r\n\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 85),
            "<a href=http://" + kH2 + "/depot/1/chunk/ab\">Moved Permanently</a>.");
}

struct PathCase {
  const char* name;
  std::string request;
  std::string path;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class RequestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPath, CutsTheTargetOrNothing) {
  const auto& c = GetParam();
  std::string url = "http://" + kH2 + c.path;
  EXPECT_EQ(build_redirect_response(c.request, kH2), expected_answer(url));
  EXPECT_EQ(build_redirect_response(c.request, kH2).size(),
            188 + 2 * url.size() + std::to_string(32 + url.size()).size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPath,
    ::testing::Values(
        PathCase{"get", "GET /depot/1/chunk/ab HTTP/1.1\r\nHost: x\r\n\r\n", "/depot/1/chunk/ab"},
        PathCase{"head", "HEAD /depot/1/manifest/5/5 HTTP/1.1\r\nHost: x\r\n\r\n", "/depot/1/manifest/5/5"},
        PathCase{"query_kept", "GET /a?b=1 HTTP/1.1\r\n", "/a?b=1"},
        PathCase{"http10_no_marker", "GET /a HTTP/1.0\r\n", ""},
        PathCase{"other_method", "POST /a HTTP/1.1\r\n", ""},
        PathCase{"lower_case_method", "get /a HTTP/1.1\r\n", ""},
        PathCase{"no_request_line", "Host: x\r\n", ""},
        PathCase{"empty", "", ""},
        PathCase{"get_behind_version_no_head_try",
                 "HEAD /a HTTP/1.1\r\nUser-Agent: GET x\r\n\r\n", ""},
        PathCase{"head_then_get", "HEAD /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", ""},
        PathCase{"two_gets_first_wins", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "/a"},
        PathCase{"marker_not_at_start", "xxGET /a HTTP/1.1\r\n", "/a"},
        // Both markers are searched from the first byte: a version marker
        // before the GET leaves nothing between them.
        PathCase{"version_before_get", "x HTTP/1.1 GET /a HTTP/1.1\r\n", ""},
        PathCase{"nothing_between_the_markers", "GET  HTTP/1.1\r\n", ""},
        PathCase{"markers_overlap", "GET HTTP/1.1\r\n", ""},
        // HTTP/1.0 line followed by a later HTTP/1.1 text: the cut would
        // span lines and carry the sender's header lines into Location.
        PathCase{"target_spanning_lines_is_refused",
                 "GET /a HTTP/1.0\r\nSet-Cookie: evil=1\r\nX: HTTP/1.1\r\n", ""},
        PathCase{"bare_lf_is_refused", "GET /a\nX: y HTTP/1.1\r\n", ""},
        PathCase{"bare_cr_is_refused", "GET /a\rX: y HTTP/1.1\r\n", ""},
        PathCase{"gbk_in_path_kept", "GET /\xB5\xD8\xD6\xB7 HTTP/1.1\r\n", "/\xB5\xD8\xD6\xB7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedirectResponse, MarkersFromTheRequestAreCopiedAsTheyAre) {
  // "长度" and "地址" inside the path must not be replaced again.
  std::string req = "GET /\xB3\xA4\xB6\xC8/\xB5\xD8\xD6\xB7 HTTP/1.1\r\n";
  std::string url = "http://h/\xB3\xA4\xB6\xC8/\xB5\xD8\xD6\xB7";
  EXPECT_EQ(build_redirect_response(req, "h"), expected_answer(url));
}

TEST(RedirectResponse, LengthHasNoLeadingZeros) {
  std::string answer = build_redirect_response("", "h");
  EXPECT_NE(answer.find("\r\nContent-Length: 40\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nLocation: http://h\r\n"), std::string::npos);
}

// The server sends at most 4096 bytes: a 1952-byte URL is the longest that fits.
TEST(RedirectResponse, SizeBoundAt1952ByteUrl) {
  const std::string host = "h";
  auto request_for_url_len = [&](size_t url_len) {
    return "GET " + std::string(url_len - 7 - host.size(), 'p') + " HTTP/1.1\r\n\r\n";
  };
  EXPECT_EQ(build_redirect_response(request_for_url_len(1952), host).size(), 4096u);
  EXPECT_EQ(build_redirect_response(request_for_url_len(1953), host).size(), 4098u);
}

struct DigitsCase {
  size_t url_len;
  std::string digits;
};

TEST(RedirectResponse, DigitsOfN) {
  for (auto c : {DigitsCase{8, "40"}, DigitsCase{67, "99"}, DigitsCase{68, "100"},
                 DigitsCase{967, "999"}, DigitsCase{968, "1000"}}) {
    std::string path(c.url_len - 8, 'a');
    path[0] = '/';
    std::string answer = build_redirect_response("GET " + path + " HTTP/1.1\r\n", "h");
    EXPECT_NE(answer.find("\r\nContent-Length: " + c.digits + "\r\n"), std::string::npos) << c.url_len;
    EXPECT_EQ(answer.size(), 188 + 2 * c.url_len + c.digits.size()) << c.url_len;
  }
}

// Both ways of making the answer (whole text, and planned then written into
// a block of its own) against the plain model above, over random requests
// whose paths run from empty past the 1952-byte URL bound, so that N takes
// two, three and four digits. The written answer fills its length exactly.
TEST(RedirectResponse, RandomRequestsMatchThePlainModelBothWays) {
  std::mt19937 rng(20261221);
  const char* const hosts[] = {"a", "st.dl.eccdnx.com", "cdn-ws.content.steamchina.com"};
  const std::string path_chars = "abcdefghijklmnopqrstuvwxyz0123456789/?=&-._~%";
  for (int round = 0; round < 400; ++round) {
    const std::string host = hosts[rng() % 3];
    std::string path = "/";
    const size_t len = rng() % 2100;
    while (path.size() < len) path += path_chars[rng() % path_chars.size()];
    // GET, HEAD, no request line, a GET whose target holds a CR or LF
    const int kind = static_cast<int>(rng() % 4);
    std::string request;
    if (kind == 0) request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (kind == 1) request = "HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (kind == 2) request = "PUT " + path + " HTTP/1.1\r\n\r\n";
    if (kind == 3) {
      path.insert(rng() % (path.size() + 1), 1, rng() % 2 ? '\r' : '\n');
      request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    const std::string want = expected_answer("http://" + host + (kind >= 2 ? "" : path));

    EXPECT_EQ(build_redirect_response(request, host), want) << "round " << round;
    const RedirectPlan plan = plan_redirect_response(request, host);
    ASSERT_EQ(plan.length, want.size()) << "round " << round;
    std::string block(plan.length + 16, '#');
    write_redirect_response(plan, block.data() + 8);
    EXPECT_EQ(block.substr(8, plan.length), want) << "round " << round;
    EXPECT_EQ(block.substr(0, 8) + block.substr(8 + plan.length), std::string(16, '#')) << "round " << round;
  }
}

// The path rule written plainly, each marker searched from the first byte:
// after the first "GET " (with none, the first "HEAD "), up to the first
// " HTTP/1.1"; nothing when that is missing or begins before the target
// does, or when the target holds a CR or LF.
std::string model_path(const std::string& request) {
  std::string_view marker = "GET ";
  int a = text_find(request, marker);
  if (a == -1) {
    marker = "HEAD ";
    a = text_find(request, marker);
  }
  if (a == -1) return "";
  const int b = text_find(request, " HTTP/1.1");
  const int start = a + static_cast<int>(marker.size());
  if (b == -1 || b <= start) return "";
  const std::string path = request.substr(static_cast<size_t>(start - 1), static_cast<size_t>(b - start));
  return path.find_first_of("\r\n") == std::string::npos ? path : "";
}

// Texts strung from the markers themselves, spaces, line breaks and GBK
// bytes, half of them starting "GET " as a client's request does, some with
// a run long enough to take the marker searches past their first 256 bytes:
// the cut against the plain rule.
TEST(RedirectResponse, RandomMarkerSoupCutsAsThePlainRule) {
  std::mt19937 rng(20270103);
  const char* const pieces[] = {"GET ", "HEAD ", " HTTP/1.1", "HTTP/1.1", " HTTP/1.0", " ", "\r\n", "\r", "\n",
                                "/depot/1", "?a=b", "\xB5\xD8", "\xB5", "G", "ET", "x"};
  const std::string long_run(300, 'p');
  for (int round = 0; round < 20000; ++round) {
    std::string request = rng() % 2 ? "GET " : "";
    for (size_t n = rng() % 12; n > 0; --n) {
      request += rng() % 16 ? std::string(pieces[rng() % std::size(pieces)]) : long_run;
    }
    const std::string path = model_path(request);
    ASSERT_EQ(build_redirect_response(request, "h"), expected_answer("http://h" + path))
        << testing::PrintToString(request);
  }
}

}  // namespace
