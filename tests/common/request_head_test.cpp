// The request line's parts as the page's route and the race read them:
// the method up to the first space, the target up to the next space or the
// line's end, and the version only when a space ends the target.
#include "common/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestHead, TheRequestLineInItsParts) {
  struct Case {
    const char* name;
    std::string request;
    const char* method;
    const char* target;
    bool has_version;
    const char* version;
  };
  const Case cases[] = {
      {"whole", "GET /depot/1/chunk/ab HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/depot/1/chunk/ab", true, "HTTP/1.1"},
      {"another version", "GET /a HTTP/1.0\r\n", "GET", "/a", true, "HTTP/1.0"},
      {"no version, a head", "GET /a\r\nHost: a\r\n", "GET", "/a", false, ""},
      {"no version, the chunk ends", "GET /a", "GET", "/a", false, ""},
      {"no space at all", "GET\r\nHost: a\r\n", "", "", false, ""},
      {"two spaces", "GET  / HTTP/1.1\r\n", "GET", "", true, "/ HTTP/1.1"},
      {"a lone CR stays in the line", "GET /a\rb HTTP/1.1\r\n", "GET", "/a\rb", true, "HTTP/1.1"},
      {"the next line is not read", "POST\r\nGET /a HTTP/1.1\r\n", "", "", false, ""},
  };
  for (const Case& c : cases) {
    const RequestHead h = read_request_head(c.request);
    EXPECT_EQ(h.method, c.method) << c.name;
    EXPECT_EQ(h.target, c.target) << c.name;
    EXPECT_EQ(h.has_version, c.has_version) << c.name;
    EXPECT_EQ(h.version, c.version) << c.name;
  }
}

// Host and User-Agent in one pass, whichever comes first; the first of each
// counts, and nothing after the head's end.
TEST(RequestHead, BothHeadersWhicheverComesFirst) {
  const RequestHead a = read_request_head("GET / HTTP/1.1\r\nUser-Agent: V/1\r\nHost: h1\r\nHost: h2\r\n\r\n");
  EXPECT_EQ(a.host, "h1");
  EXPECT_EQ(a.user_agent, "V/1");
  const RequestHead b = read_request_head("GET / HTTP/1.1\r\nHost:\th1 \r\nuser-Agent:  V/2\r\nUser-Agent: V/3\r\n");
  EXPECT_EQ(b.host, "h1");
  EXPECT_EQ(b.user_agent, "V/2");
  const RequestHead c = read_request_head("GET / HTTP/1.1\r\n\r\nHost: body\r\nUser-Agent: body\r\n");
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.user_agent, "");
  EXPECT_EQ(request_header("POST /race HTTP/1.1\r\nx-race-token : t1 \r\nX-Race-Token: t2\r\n", "X-Race-Token"), "t1");
}

}  // namespace
