// The measured GET, the check of one provider and the race, against
// scripted peers on 127.0.0.1 that this test owns. The check reaches them
// through a user hosts line, so no resolver is ever asked.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "probe/chunk_race.h"
#include "probe/http_probe.h"
#include "probe/probe_net.h"
#include "probe/provider_check.h"

using namespace probe;
using probe_net::now_ms;

namespace {

// What a peer does with one request: the connection and the request's head.
using Script = std::function<void(int fd, const std::string& request)>;

// A send may take just part of the data, hence the loop. Several tests have a client that leaves
// early, so a failed send ends the writing quietly, and MSG_NOSIGNAL keeps it from killing the
// test process with SIGPIPE.
void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Waits until the client closes (or the peer is stopped).
void hold(int fd) {
  char b[4096];
  while (::read(fd, b, sizeof b) > 0) {
  }
}

// Serves connections one after another until it goes; a connection that
// closes before sending a request (the check's spare connects) is skipped.
class Peer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket listens
  // before the constructor returns, so a client can connect at once, even if the thread has not
  // reached accept yet. The thread starts last because it uses the other members.
  explicit Peer(Script script) : script_(std::move(script)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    // With the listener shut down, accept fails and serve() returns. A script still blocked in
    // hold() or in a send needs its own connection shut down as well, or the join would wait for
    // the client to go.
    const int c = current_.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
  }
  uint16_t port = 0;
  // Counts requests whose head arrived in full, not connections. Atomic because the test reads it
  // while the peer's thread may be serving.
  std::atomic<int> requests{0};
  // Stored before the script answers, so once a client has its answer this holds the request that
  // it sent. The next request overwrites it.
  std::string last_request;

 private:
  // One connection is served at a time and others wait in the listen backlog. The connection
  // closes when its turn of the loop ends, after the script returns, and that close is what ends
  // an unframed or cut body for the client.
  void serve() {
    for (;;) {
      UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      if (!c.valid()) return;
      current_ = c.get();
      std::string req;
      char b[4096];
      // The head may arrive over several reads. The script runs after the blank line has come, so
      // no part of the head is left unread when the connection closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c.get(), b, sizeof b);
        if (n <= 0) break;
        req.append(b, static_cast<size_t>(n));
      }
      if (req.find("\r\n\r\n") != std::string::npos) {
        last_request = req;
        ++requests;
        script_(c.get(), req);
      }
      // Cleared while `c` is still open. The other order would leave the number of a closed
      // descriptor here, which the kernel may already have given to something else.
      current_ = -1;
    }
  }
  Script script_;
  UniqueFd fd_;
  std::thread thread_;
  std::atomic<int> current_{-1};
};

// The socket is bound to learn a free port number but does not listen, and it closes on return. A
// connect to that number is refused as long as nothing else takes the port.
uint16_t closed_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The bytes are copied into the script, since it runs on the peer's thread after this call has
// returned. With `then_hold` the connection stays open after them, so the client gets no close to
// tell it that nothing more will come.
Script answer(const std::string& bytes, bool then_hold = false) {
  return [bytes, then_hold](int fd, const std::string&) {
    write_all(fd, bytes);
    if (then_hold) hold(fd);
  };
}

// The deadline is a point in time, not a duration: it runs from this call, so the request should
// be built just before it is used. A `max_body` of 0 asks for the status alone.
HttpProbeRequest get(uint16_t port, uint64_t max_body, int ms = 3000) {
  HttpProbeRequest r;
  r.address = "127.0.0.1";
  r.port = port;
  r.host = "cdn.example";
  r.path = "/depot/1/chunk/ab";
  r.max_body = max_body;
  r.deadline_ms = now_ms() + ms;
  return r;
}

TEST(HttpProbe, BodiesAreCountedByTheirPayload) {
  struct Case {
    const char* name;
    std::string answer;
    uint64_t max_body;
    uint64_t want_bytes;
    bool want_cut;
  };
  // Large enough to take several reads, yet below the 1 << 20 cap of the case that reads until the
  // close. In the chunked case the sizes are hexadecimal: 5 and a make 15 bytes.
  const std::string big(300000, 'b');
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhello", 100, 5, false},
      {"length, bytes past it", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 100, 3, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\na;x=1\r\n0123456789\r\n0\r\n\r\n",
       100, 15, false},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, 1 << 20, big.size(), false},
      {"capped", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + big, 1000, 1000, true},
  };
  for (const auto& c : cases) {
    Peer peer(answer(c.answer));
    const HttpProbeResult r = http_probe(get(peer.port, c.max_body));
    EXPECT_EQ(r.error, probe_net::NetError::none) << c.name;
    EXPECT_EQ(r.fault, HttpFault::none) << c.name;
    // Stopping at the cap still counts as whole; `body_cut` is what tells a capped body from one
    // read to its end.
    EXPECT_TRUE(r.whole) << c.name;
    EXPECT_GT(r.status, 0) << c.name;
    EXPECT_EQ(r.body_bytes, c.want_bytes) << c.name;
    EXPECT_EQ(r.body_cut, c.want_cut) << c.name;
    EXPECT_GE(r.first_byte_ms, 0) << c.name;
  }
}

// Random bodies in each framing, written in random pieces (so that sizes,
// chunk headers and line ends fall across reads), against a plain model:
// the payload counted up to the cap, and "cut" when the cap stopped the
// read before the body was known to end. Sizes cluster around the cap and
// around the 64 KiB receive block.
TEST(HttpProbe, RandomBodiesAreCountedAsThePlainModelSays) {
  // The fixed seed makes a failing round come out the same on the next run, and the trace below
  // names its framing, size and cap.
  std::mt19937 rng(20261221);
  const uint64_t caps[] = {1, 1000, 65536, 65600, 1 << 20};
  enum Framing { LENGTH, CHUNKED, UNTIL_CLOSE };
  for (int round = 0; round < 60; ++round) {
    const uint64_t cap = caps[rng() % 5];
    const Framing framing = static_cast<Framing>(rng() % 3);
    uint64_t size = 0;
    switch (rng() % 4) {
      // The addition comes before the subtraction, so the smallest cap, 1, gives a size of 0, 1 or
      // 2 and the unsigned value does not wrap.
      case 0: size = cap + (rng() % 3) - 1; break;  // cap - 1, cap, cap + 1
      case 1: size = 65536 + (rng() % 3) - 1; break;
      case 2: size = rng() % 8; break;
      default: size = rng() % 300000; break;
    }
    std::string wire = "HTTP/1.1 200 OK\r\n";
    std::string body(size, 'x');
    for (char& c : body) c = static_cast<char>('a' + rng() % 26);
    if (framing == LENGTH) {
      wire += "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
      wire += std::string(rng() % 100, 'z');  // past the length: not the body's
    } else if (framing == CHUNKED) {
      wire += "Transfer-Encoding: chunked\r\n\r\n";
      for (uint64_t at = 0; at < size;) {
        // Chunks run from 1 to 70000 bytes, so some are larger than the receive block. An empty
        // body skips the loop and consists of the final zero chunk alone.
        const uint64_t n = std::min<uint64_t>(size - at, 1 + rng() % 70000);
        char hex[32];
        // Hex digits in either case and an optional extension after the size are all legal, and
        // the reader must take each of them.
        std::snprintf(hex, sizeof hex, rng() % 2 ? "%llx" : "%llX", static_cast<unsigned long long>(n));
        wire += hex;
        if (rng() % 4 == 0) wire += ";ext=1";
        wire += "\r\n" + body.substr(at, n) + "\r\n";
        at += n;
      }
      wire += "0\r\n\r\n";
    } else {
      wire += "Connection: close\r\n\r\n" + body;
    }
    std::vector<size_t> pieces;
    for (size_t at = 0; at < wire.size();) {
      const size_t n = std::min(wire.size() - at, size_t{1} + rng() % 9000);
      pieces.push_back(n);
      at += n;
    }
    // The script holds references to `wire` and `pieces`. Both are declared before the peer, so
    // they outlive it: its destructor joins the thread first. TCP_NODELAY sends each piece without
    // waiting to merge it with the next, which keeps the random boundaries on the wire.
    Peer peer([&wire, &pieces](int fd, const std::string&) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      size_t at = 0;
      for (size_t n : pieces) {
        write_all(fd, wire.substr(at, n));
        at += n;
      }
    });
    const HttpProbeResult r = http_probe(get(peer.port, cap, 10000));
    // With size and cap both 1000, a Content-Length tells the reader that the body is complete, so
    // it is not cut. Chunked or until close, the end has not been seen at byte 1000 and the body
    // counts as cut. At size 999 no framing is cut.
    const uint64_t want = std::min(size, cap);
    // Told apart only when the framing says where the body ends.
    const bool want_cut = size > cap || (size == cap && framing != LENGTH);
    SCOPED_TRACE("round " + std::to_string(round) + ": framing " + std::to_string(framing) + ", size " +
                 std::to_string(size) + ", cap " + std::to_string(cap));
    ASSERT_EQ(r.fault, HttpFault::none);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body_bytes, want);
    EXPECT_EQ(r.body_cut, want_cut);
  }
}

TEST(HttpProbe, ABodyThatNeverEndsStopsAtTheCap) {
  // No length and no chunking means that the body lasts until the close. The peer offers about 65
  // MB, far past the 1 MiB cap, and its send fails once the client has gone.
  Peer peer([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    const std::string block(65536, 'e');
    for (int i = 0; i < 1000; ++i) {
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  const HttpProbeResult r = http_probe(get(peer.port, 1 << 20, 4000));
  EXPECT_EQ(r.body_bytes, uint64_t{1} << 20);
  EXPECT_TRUE(r.body_cut);
  // The last 64 bytes leave room for the answer's head, which is 19 bytes here.
  EXPECT_LT(r.wire_bytes, (uint64_t{1} << 20) + 65536 + 64) << "reads no more than the cap and one block";
}

// Answers no CDN gives, each ended at once with its fault, and no read
// past the fetch's allowance: the head within 16 KiB, a chunk-size line
// within 1 KiB, every byte read counted against max_wire. `endless`
// repeats after the answer until the client goes.
TEST(HttpProbe, HostileAnswersEndAtOnceWithTheirFault) {
  struct Case {
    const char* name;
    std::string answer;
    std::string endless;
    HttpFault fault;
    uint64_t max_wire_read;  // what may be read at most
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string ones;  // 1-byte chunks: six bytes of wire for each byte of body
  // The 40000 chunks take 240000 bytes of wire for 40000 of body. The body cap of 100000 is
  // therefore out of reach, and the wire allowance of 200000 runs out first.
  for (int i = 0; i < 40000; ++i) ones += "1\r\nx\r\n";
  // The size past any chunk is 2^64, one more than 64 bits can hold. If it wrapped, it would
  // become 0 and pass for the final chunk, a clean end of the body.
  const std::vector<Case> cases = {
      {"endless chunk size of zeros", chunked, std::string(4096, '0'), HttpFault::bad_framing, 20000},
      {"endless blanks after a size", chunked + "1", std::string(4096, ' '), HttpFault::bad_framing, 20000},
      {"endless extension", chunked + "1;", std::string(4096, 'a'), HttpFault::bad_framing, 20000},
      {"a chunk with no line end after it", chunked + "3\r\nabcX\r\n0\r\n\r\n", "", HttpFault::bad_framing, 20000},
      {"a size that is no hex", chunked + "zz\r\n", "", HttpFault::bad_framing, 20000},
      {"a size past any chunk", chunked + "10000000000000000\r\n", "", HttpFault::bad_framing, 20000},
      {"an endless trailer", chunked + "0\r\n", "X-T: y\r\n", HttpFault::bad_framing, 40000},
      {"endless headers", "HTTP/1.1 200 OK\r\n", "X-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n",
       HttpFault::head_too_long, 2 * 16384 + 8},
      {"an endless status line", "HTTP/1.1 200 ", "OKOKOKOKOKOKOKOK", HttpFault::head_too_long, 2 * 16384 + 8},
      {"not http", "SSH-2.0-x\r\n", "noise", HttpFault::not_http, 16384 + 8},
      {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "",
       HttpFault::bad_framing, 20000},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "", HttpFault::bad_framing,
       20000},
      {"a length cut by the close", "HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'c'),
       "", HttpFault::cut_short, 20000},
      {"chunks cut by the close", chunked + "a\r\n0123456789\r\n", "", HttpFault::cut_short, 20000},
      {"1-byte chunks past the allowance", chunked + ones, "", HttpFault::over_share, 200000},
  };
  for (const auto& c : cases) {
    Peer peer([&c](int fd, const std::string&) {
      write_all(fd, c.answer);
      if (c.endless.empty()) return;
      std::string block;
      while (block.size() < 65536) block += c.endless;
      // The count puts an end to the script even against a client that reads everything; a client
      // that stops makes the send fail well before that.
      for (int i = 0; i < 2000; ++i) {
        if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
    HttpProbeRequest req = get(peer.port, 100000, 4000);
    // Equal to the read limit of the case with 1-byte chunks, so the allowance has to hold to the
    // byte there. The other cases must end by their own fault long before it.
    req.max_wire = 200000;
    const int64_t start = now_ms();
    const HttpProbeResult r = http_probe(req);
    EXPECT_EQ(r.fault, c.fault) << c.name;
    EXPECT_FALSE(r.whole) << c.name;
    EXPECT_LE(r.wire_bytes, c.max_wire_read) << c.name;
    EXPECT_LT(now_ms() - start, 3000) << c.name << ": ended by its fault, not the deadline";
  }
}

// The deadline is looked at before every read, so a peer that keeps the
// socket full cannot hold the fetch past it.
TEST(HttpProbe, ThePeerThatNeverRunsDryStopsAtTheDeadline) {
  Peer peer([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Legal, tiny and never the last: each read finds more waiting.
    const std::string block = [] {
      std::string b;
      while (b.size() < 65536) b += "1\r\nx\r\n";
      return b;
    }();
    while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  // Both allowances are set far beyond what can arrive in 300 ms, so neither the body cap nor the
  // wire cap can end this fetch and the deadline has to.
  HttpProbeRequest req = get(peer.port, uint64_t{1} << 40, 300);
  req.max_wire = uint64_t{1} << 41;
  const int64_t start = now_ms();
  const HttpProbeResult r = http_probe(req);
  const int64_t took = now_ms() - start;
  EXPECT_EQ(r.error, probe_net::NetError::timed_out);
  EXPECT_FALSE(r.whole);
  EXPECT_LT(took, 1000);
}

TEST(HttpProbe, AResetBodyIsCutShort) {
  Peer peer([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'r'));
    const linger hard{1, 0};  // a close with a zero linger resets
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  const HttpProbeResult r = http_probe(get(peer.port, 1 << 20));
  // Two fields tell the two halves: the fault says that the body fell short of its 100000 bytes,
  // and the error says that the connection was reset and not closed in order.
  EXPECT_EQ(r.fault, HttpFault::cut_short);
  EXPECT_EQ(r.error, probe_net::NetError::reset);
  EXPECT_FALSE(r.whole);
}

TEST(HttpProbe, SilenceIsATimeOutAtTheDeadlineAndNoiseAnError) {
  {
    // The connection is accepted and the request read, so the time runs out while waiting for an
    // answer, not while connecting.
    Peer peer([](int fd, const std::string&) { hold(fd); });
    const int64_t start = now_ms();
    EXPECT_EQ(http_probe(get(peer.port, 0, 300)).error, probe_net::NetError::timed_out);
    EXPECT_LT(now_ms() - start, 2000);
  }
  {
    Peer peer(answer("SSH-2.0-OpenSSH\r\n\r\n"));
    EXPECT_EQ(http_probe(get(peer.port, 0)).fault, HttpFault::not_http);
  }
  {
    // The script writes nothing and returns. The peer has read the whole request by then, so the
    // client sees an orderly close and not a reset.
    Peer peer(answer(""));  // closes at once
    EXPECT_EQ(http_probe(get(peer.port, 0)).error, probe_net::NetError::closed);
  }
  EXPECT_EQ(http_probe(get(closed_port(), 0)).error, probe_net::NetError::refused);
}

TEST(HttpProbe, TheStatusLineIsEnoughWhenNoBodyIsWanted) {
  // The peer sends the status line and then nothing: no wait for the rest.
  Peer peer(answer("HTTP/1.1 206 Partial Content\r\n", true));
  const int64_t start = now_ms();
  const HttpProbeResult r = http_probe(get(peer.port, 0, 3000));
  EXPECT_EQ(r.error, probe_net::NetError::none);
  EXPECT_EQ(r.status, 206);
  EXPECT_LT(now_ms() - start, 1500);
}

std::string user_line(const std::string& host) { return "127.0.0.1 " + host + "\n"; }

// The target's host and the name in the user line must be the same, or the name would not resolve
// to the peer on 127.0.0.1.
CheckResult check_one(uint16_t port, int budget_ms = 3000) {
  CheckSettings s;
  s.port = port;
  s.path = "/depot/9/chunk/cd";
  return check_provider({"ksyun", "cdn.example"}, user_line("cdn.example"), s, now_ms() + budget_ms);
}

TEST(ProviderCheck, VerdictsAsTheProviderAnswers) {
  struct Case {
    std::string answer;
    int status;
    Verdict verdict;
  };
  // A status of -1 means that no HTTP status was read. 401 and 403 both give the token verdict,
  // whichever HTTP version answers.
  const std::vector<Case> cases = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\n\r\nx", 206, Verdict::ok},
      {"HTTP/1.1 500 Oops\r\n\r\n", 500, Verdict::ok},  // it answers; the race says more
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", 401, Verdict::token},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", 403, Verdict::token},
      {"what\r\n\r\n", -1, Verdict::error},
  };
  for (const auto& c : cases) {
    Peer peer(answer(c.answer));
    const CheckResult r = check_one(peer.port);
    EXPECT_EQ(r.verdict, c.verdict) << c.answer;
    EXPECT_EQ(r.http_status, c.status) << c.answer;
    EXPECT_EQ(r.address, "127.0.0.1");
    EXPECT_GE(r.connect_ms, 0);
    EXPECT_EQ(peer.requests.load(), 1) << "one request, whatever the connects";
    // Not port 80 here: the Host says which port was asked.
    EXPECT_NE(peer.last_request.find("GET /depot/9/chunk/cd HTTP/1.1\r\nHost: cdn.example:" + std::to_string(peer.port) +
                                     "\r\n"),
              std::string::npos);
    // The check asks for a single byte, so it costs a provider next to nothing.
    EXPECT_NE(peer.last_request.find("\r\nRange: bytes=0-0\r\n"), std::string::npos);
  }
}

TEST(ProviderCheck, RefusedAndSilentWithinTheBudget) {
  // No connection came about, so the connect time stays at -1 and is not reported as 0.
  const CheckResult refused = check_one(closed_port());
  EXPECT_EQ(refused.verdict, Verdict::refused);
  EXPECT_EQ(refused.connect_ms, -1);
  Peer silent([](int fd, const std::string&) { hold(fd); });
  const int64_t start = now_ms();
  const CheckResult t = check_one(silent.port, 500);
  EXPECT_EQ(t.verdict, Verdict::timeout);
  EXPECT_LT(now_ms() - start, 2000);
}

TEST(ProviderCheck, SixInParallelEndTogether) {
  // Six silent providers: one after another this would take six budgets.
  Peer silent([](int fd, const std::string&) { hold(fd); });
  std::vector<ProbeTarget> targets;
  std::string hosts;
  for (int i = 0; i < 6; ++i) {
    targets.push_back({"p" + std::to_string(i), "h" + std::to_string(i) + ".example"});
    hosts += user_line(targets.back().target);
  }
  CheckSettings s;
  s.port = silent.port;
  s.budget_ms = 600;
  const int64_t start = now_ms();
  const auto results = run_check(targets, hosts, s);
  // Six checks in a row would take 3600 ms; the limit here is 1200 ms.
  EXPECT_LT(now_ms() - start, 2 * s.budget_ms);
  ASSERT_EQ(results.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i].provider, targets[i].provider) << "in the order given";
    EXPECT_EQ(results[i].verdict, Verdict::timeout);
  }
}

// Stands in for a check that passed, which the race takes as its input. The port is ignored
// because the race takes its port from RaceSettings.
CheckResult at(const std::string& name, uint16_t port) {
  (void)port;
  return {name, name + ".example", "127.0.0.1", 1, 200, Verdict::ok};
}

TEST(Race, RanksServesAndRefuses) {
  const std::string body(100000, 'c');
  Peer fast(answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 100000\r\n\r\n" + body));
  Peer slow([&](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 100000\r\n\r\n");
    // Ten pieces with 20 ms after each. The last pause comes after the last byte, so the client
    // sees nine of them, about 180 ms, which is why the test asks for more than 0.15 s.
    for (size_t at = 0; at < body.size(); at += 10000) {
      write_all(fd, body.substr(at, 10000));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the peer's own pace, not a wait of the test
    }
  });
  Peer missing(answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  Peer odd(answer("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"));
  // A redirect by name of an address (no port: the race's own), to a path
  // it then serves; one to https.
  Peer moved([&](int fd, const std::string& request) {
    // The first path is redirected and any other is served, so a 206 here proves that the new path
    // was requested.
    if (request.rfind("GET /depot/1/chunk/ab ", 0) == 0) {
      write_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/depot/1/chunk/ef\r\nContent-Length: 0\r\n\r\n");
    } else {
      write_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 100000\r\n\r\n" + body);
    }
  });
  Peer secure(answer("HTTP/1.1 301 Moved\r\nLocation: https://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"));
  // The race takes one port for all; each provider here is a port of its own.
  struct P {
    const char* name;
    Peer* peer;
    Verdict want;
    int status;
  };
  // The order matters: the checks after the loop pick results by index, 0 for "slow", 1 for
  // "fast", 3 for "odd", 4 for "moved" and 5 for "secure".
  const std::vector<P> providers = {{"slow", &slow, Verdict::ok, 206},       {"fast", &fast, Verdict::ok, 206},
                                    {"missing", &missing, Verdict::refused, 404}, {"odd", &odd, Verdict::error, 500},
                                    {"moved", &moved, Verdict::ok, 206},     {"secure", &secure, Verdict::error, 301}};
  std::vector<RaceResult> results;
  for (const auto& p : providers) {
    RaceSettings s;
    s.port = p.peer->port;
    // Each provider runs in a race of its own, and the results are gathered afterwards so that
    // they can be ranked together.
    const auto r = run_race({at(p.name, p.peer->port)}, "/depot/1/chunk/ab", "UA/1", "", s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].verdict, p.want) << p.name;
    EXPECT_EQ(r[0].http_status, p.status) << p.name;
    results.push_back(r[0]);
  }
  EXPECT_EQ(results[0].bytes, body.size());
  EXPECT_GT(results[0].seconds, 0.15);
  EXPECT_GT(results[1].bytes_per_s, 2 * results[0].bytes_per_s);
  EXPECT_EQ(results[4].bytes, body.size());
  EXPECT_NE(moved.last_request.find("GET /depot/1/chunk/ef HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(moved.port) +
                                    "\r\n"),
            std::string::npos)
      << "the redirect was followed where it pointed, the port in its Host";
  EXPECT_EQ(moved.requests.load(), 2);
  EXPECT_NE(slow.last_request.find("\r\nUser-Agent: UA/1\r\n"), std::string::npos);
  // The range covers the first 1 MiB, bytes 0 to 1048575. The peers here send 100000 bytes, and
  // that still counts as a whole answer.
  EXPECT_NE(slow.last_request.find("\r\nRange: bytes=0-1048575\r\n"), std::string::npos);
  // "moved" serves as fast: either of the two may measure faster.
  const int fastest = fastest_result(results);
  EXPECT_TRUE(fastest == 1 || fastest == 4) << fastest;
  EXPECT_EQ(results[0].reason, "");
  EXPECT_EQ(results[3].reason, "unexpected status");
  EXPECT_EQ(results[5].reason, "redirect not http");
  // With no ok result among them there is no fastest, and the index is -1.
  EXPECT_EQ(fastest_result({results[2], results[3]}), -1);
}

TEST(Race, RedirectsStopAfterThreeAndTheWholeRaceHasOneAllowance) {
  Peer loop([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  });
  RaceSettings s;
  s.port = loop.port;
  const auto r = run_race({at("loop", loop.port)}, "/depot/1/chunk/ab", "", "", s);
  EXPECT_EQ(r[0].verdict, Verdict::error);
  EXPECT_EQ(loop.requests.load(), 4) << "the first request and three redirects";

  // The race's cap is shared out before the first fetch: three providers
  // each get a third, and none goes without its turn.
  const std::string body(50000, 'c');
  Peer big(answer("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + body));
  RaceSettings capped;
  capped.port = big.port;
  // A third of 70000 is 23333 in whole numbers, less than the 50000-byte body, so each provider
  // runs out of its share. The three shares add up to 69999 and stay within the cap.
  capped.total_cap = 70000;
  const auto three = run_race({at("a", big.port), at("b", big.port), at("c", big.port)}, "/depot/1/chunk/ab", "", "", capped);
  EXPECT_EQ(big.requests.load(), 3);
  uint64_t read = 0;
  for (const auto& r : three) {
    EXPECT_EQ(r.verdict, Verdict::error) << r.provider;
    EXPECT_EQ(r.reason, "over its share") << r.provider;
    EXPECT_EQ(r.wire_bytes, capped.total_cap / 3) << r.provider;
    read += r.wire_bytes;
  }
  EXPECT_LE(read, capped.total_cap);
}

// Where a redirect may send the race: never to us, and into local space
// only from a provider that is in that same block itself.
TEST(Race, RedirectsGoOnlyWhereADownloadMay) {
  struct Case {
    const char* to;
    const char* from;
    const char* refusal;  // nullptr: followed
  };
  const Case cases[] = {
      {"203.0.113.7", "198.51.100.1", nullptr},
      {"127.0.0.249", "127.0.0.11", "redirect to our own address"},
      {"10.9.9.9", "127.0.0.11", "redirect to our own address"},  // a second address of ours
      {"127.0.0.1", "198.51.100.1", "redirect into local space"},
      {"0.0.0.0", "198.51.100.1", "redirect into local space"},
      {"192.168.1.1", "198.51.100.1", "redirect into local space"},
      {"172.20.0.1", "198.51.100.1", "redirect into local space"},
      {"169.254.1.1", "198.51.100.1", "redirect into local space"},
      {"10.0.0.2", "198.51.100.1", "redirect into local space"},
      {"192.168.1.1", "10.0.0.1", "redirect into local space"},  // another block
      {"10.0.0.2", "10.0.0.1", nullptr},
      {"127.0.0.1", "127.0.0.11", nullptr},
      {"172.32.0.1", "198.51.100.1", nullptr},  // just past 172.16/12
      {"not-an-address", "198.51.100.1", "redirect to no address"},
  };
  for (const auto& c : cases) {
    const char* got = redirect_refusal(c.to, c.from, {"127.0.0.249", "10.9.9.9"});
    // A null result is turned into a word, so that a mismatch prints something readable.
    EXPECT_STREQ(got ? got : "(followed)", c.refusal ? c.refusal : "(followed)") << c.to << " from " << c.from;
  }
}

TEST(Race, ARedirectToAnotherPortOrToUsIsNotFollowed) {
  Peer target(answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhello"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:" + std::to_string(target.port) + "/depot/1/chunk/ab", "redirect to another port"},
      {"http://127.0.0.249/", "redirect to our own address"},
      {"http://10.1.1.1/depot/1/chunk/ab", "redirect into local space"},
  };
  for (const auto& [location, reason] : cases) {
    Peer moved(answer("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"));
    RaceSettings s;
    s.port = moved.port;
    const auto r = run_race({at("moved", moved.port)}, "/depot/1/chunk/ab", "", "", s);
    EXPECT_EQ(r[0].verdict, Verdict::error) << location;
    EXPECT_EQ(r[0].reason, reason) << location;
  }
  EXPECT_EQ(target.requests.load(), 0) << "nothing was fetched from where they pointed";
}

// Only a whole answer is a measurement: a cut one is never ranked, however
// fast it came.
TEST(Race, ACutAnswerIsNeverRanked) {
  // Promises 1 MiB, sends 100000 bytes and closes. Unpaced, it arrives faster than the whole
  // answer below, so ranking by speed alone would pick it.
  Peer cut(answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 1048576\r\n\r\n" + std::string(100000, 'c')));
  Peer whole([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      write_all(fd, std::string(10000, 'w'));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the peer's own pace
    }
  });
  std::vector<RaceResult> results;
  for (Peer* p : {&cut, &whole}) {
    RaceSettings s;
    s.port = p->port;
    results.push_back(run_race({at(p == &cut ? "cut" : "whole", p->port)}, "/depot/1/chunk/ab", "", "", s)[0]);
  }
  EXPECT_EQ(results[0].verdict, Verdict::error);
  EXPECT_EQ(results[0].reason, "cut short");
  EXPECT_EQ(results[0].bytes, 100000u);
  // The bytes that came are still reported, but the rate stays 0, so a cut answer has no speed to
  // compare.
  EXPECT_EQ(results[0].bytes_per_s, 0u);
  EXPECT_EQ(results[1].verdict, Verdict::ok);
  EXPECT_EQ(fastest_result(results), 1);
}

TEST(Race, NoAddressFromTheCheckIsNoAddress) {
  // No peer is started: without an address there is nothing to connect to, and the verdict of the
  // check comes through unchanged.
  const auto r = run_race({{"x", "x.example", "", -1, -1, Verdict::no_address}}, "/depot/1/chunk/ab", "", "");
  EXPECT_EQ(r[0].verdict, Verdict::no_address);
}

}  // namespace
