// The event callback: what each chunk of request text is answered with, and
// the traffic glyph, which flips once per data event and only then. The
// events come from worker threads, as the server delivers them.
#include "redirect/redirect_responder.h"

#include <gtest/gtest.h>

#include <thread>

#include "redirect/redirect_response.h"
#include "tests/app/app_test_support.h"

namespace {

// Counts from 1, so H(1) is the table's first entry. H(0) would turn -1 into a huge index.
Text H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }

// The join means that the callback has returned when this does, so a test can look at what was
// sent without waiting.
void deliver_on_worker(int32_t event, ConnectionHandle c, int32_t bytes) {
  std::thread worker([=] { on_server_event(event, c, bytes); });
  worker.join();
}

// One chunk and what must become of it. An empty answered_text stands for the whole chunk; it is
// filled only where the text ends before the bytes do.
struct RequestCase {
  const char* name;
  const char* radio;  // nullptr: no radio checked
  Bytes chunk;
  bool redirected;
  Text answered_text;  // the text the answer is built from / echoes
};

// googletest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

std::vector<RequestCase> request_cases() {
  const Text get = "GET /depot/1/chunk/ab HTTP/1.1\r\n";
  // The text is searched as a whole, so a listed name in the path or the Referer redirects too,
  // but capitals do not match. Each chunk is judged alone: of a split request the first piece is
  // echoed, and the second is redirected although it has no request line. A zero byte ends the
  // text, so the name after it is not seen and only the part before it is sent back.
  return {
      {"match", "wangsu", get + "Host: " + H(4) + "\r\n\r\n", true, ""},
      {"no_provider", nullptr, get + "Host: " + H(4) + "\r\n\r\n", false, ""},
      {"target_host_only", "wangsu", get + "Host: " + H(2) + "\r\n\r\n", false, ""},
      {"capitals", "wangsu", get + "Host: ST.DL.BSCSTORAGE.NET\r\n\r\n", false, ""},
      {"suffix_only", "wangsu", get + "Host: cache7.steamserver.net\r\n\r\n", true, ""},
      {"not_in_ali_list", "ali", get + "Host: " + H(8) + "\r\n\r\n", false, ""},
      {"nul_inside", "wangsu", get + "Host: a" + Bytes(1, '\0') + H(4) + "\r\n\r\n",
       false, get + "Host: a"},
      {"pipelined", "wangsu",
       get + "Host: " + H(4) + "\r\n\r\nGET /second HTTP/1.1\r\nHost: " + H(4) + "\r\n\r\n", true, ""},
      {"split_first_piece", "wangsu", get, false, ""},
      {"split_second_piece", "wangsu", "Host: " + H(4) + "\r\n\r\n", true, ""},
      {"name_in_path", "wangsu", "GET /" + H(5) + "/x HTTP/1.1\r\nHost: other\r\n\r\n", true, ""},
      {"name_in_referer", "wangsu", get + "Host: other\r\nReferer: http://" + H(6) + "/\r\n\r\n", true, ""},
  };
}

class Responder : public AppTest, public ::testing::WithParamInterface<RequestCase> {
 protected:
  // Sets all the radios, not just the wanted one, so exactly the named provider is checked. With
  // nullptr none is, and the && keeps the comparison from reading a null pointer.
  void select(const char* radio) {
    for (Control r : RADIO_CONTROLS) set_control_checked(r, radio && Text(control_layout(r).name) == radio);
  }
};

TEST_P(Responder, AnswersTheChunkAndFlipsTheGlyphOnce) {
  const RequestCase& c = GetParam();
  select(c.radio);
  // Stays null when no radio is chosen. It is used only for a redirected case, so such a case must
  // name a radio.
  const ProviderProfile* p = c.radio ? profile_by_radio(c.radio) : nullptr;
  server_.set_received(connection(1), c.chunk);
  // The test compares differences, so counts left by earlier tests do not matter.
  const ResponderCounts before = responder_counts();
  deliver_on_worker(EVENT_DATA, connection(1), static_cast<int32_t>(c.chunk.size()));
  refresh_glyph();
  // The status line's counts: one chunk, in the column its answer says.
  EXPECT_EQ(responder_counts().redirected - before.redirected, c.redirected ? 1u : 0u);
  EXPECT_EQ(responder_counts().passed_through - before.passed_through, c.redirected ? 0u : 1u);

  const Text text = c.answered_text.empty() ? Text(c.chunk) : c.answered_text;
  // The expected answer comes from the same builder the program has, so this checks which text and
  // target were chosen. The bytes of the answer have tests of their own.
  const Text expected = c.redirected ? build_redirect_response(text, p->target_host) : text;
  // Comparing the whole list also shows that there was exactly one send.
  EXPECT_EQ(server_.sent(connection(1)), std::vector<Bytes>{expected});
  if (c.redirected) {
    EXPECT_EQ(expected.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u);
  }
  EXPECT_EQ(control_caption(Control::label1), "凸");
}

INSTANTIATE_TEST_SUITE_P(Requests, Responder, ::testing::ValuesIn(request_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

using ResponderEvents = AppTest;

TEST_F(ResponderEvents, PipelinedChunkGetsOneAnswerForTheFirstRequest) {
  click(Control::wangsu);
  const Bytes chunk = "GET /one HTTP/1.1\r\nHost: " + H(4) + "\r\n\r\nGET /two HTTP/1.1\r\nHost: " + H(4) + "\r\n\r\n";
  server_.set_received(connection(1), chunk);
  deliver_on_worker(EVENT_DATA, connection(1), static_cast<int32_t>(chunk.size()));
  auto sent = server_.sent(connection(1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Location: http://" + H(2) + "/one\r\n"), Bytes::npos);
  EXPECT_EQ(sent[0].find("/two"), Bytes::npos);
}

TEST_F(ResponderEvents, ConnectAndCloseSendNothingAndLeaveTheGlyph) {
  // This text would be answered if an event were taken for data, so silence shows that the event
  // code decides.
  server_.set_received(connection(1), "GET / HTTP/1.1\r\nHost: " + H(1) + "\r\n\r\n");
  for (int32_t event : {EVENT_CONNECTED, EVENT_CLOSED, 0, 9}) deliver_on_worker(event, connection(1), 0);
  refresh_glyph();
  EXPECT_EQ(server_.sent_count(), 0u);
  EXPECT_EQ(control_caption(Control::label1), "凹");
}

TEST_F(ResponderEvents, GlyphAlternatesPerDataEventAndResetsFromAnyOtherCaption) {
  server_.set_received(connection(1), "x");
  const char* expected[] = {"凸", "凹", "凸"};
  for (const char* glyph : expected) {
    deliver_on_worker(EVENT_DATA, connection(1), 1);
    refresh_glyph();
    EXPECT_EQ(control_caption(Control::label1), glyph);
  }
  set_control_caption(Control::label1, "?");
  deliver_on_worker(EVENT_DATA, connection(1), 1);
  refresh_glyph();
  EXPECT_EQ(control_caption(Control::label1), "凹");
}

TEST_F(ResponderEvents, EmptyTextIsNotAnsweredButStillFlips) {
  // The length 4 keeps the leading zero byte in the buffer. The event reports 4 bytes, but the
  // text ends before the first one.
  server_.set_received(connection(1), Bytes("\0GET", 4));
  deliver_on_worker(EVENT_DATA, connection(1), 4);
  refresh_glyph();
  EXPECT_EQ(server_.sent_count(), 0u);
  EXPECT_EQ(control_caption(Control::label1), "凸");
}

TEST_F(ResponderEvents, AnswerOfExactly4096BytesIsSentOneOf4098IsNot) {
  click(Control::wangsu);
  // URL = "http://" + H2 + path: 1952 bytes gives a 4096-byte answer.
  const size_t path_for_1952 = 1952 - 7 - H(2).size();
  for (size_t extra : {0u, 1u}) {
    Text path(path_for_1952 + extra, 'a');
    path[0] = '/';
    const Bytes chunk = "GET " + path + " HTTP/1.1\r\nHost: " + H(4) + "\r\n\r\n";
    ConnectionHandle c = connection(2 + static_cast<int>(extra));
    server_.set_received(c, chunk);
    deliver_on_worker(EVENT_DATA, c, static_cast<int32_t>(chunk.size()));
    auto sent = server_.sent(c);
    if (extra == 0) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].size(), 4096u);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(ResponderEvents, ConcurrentWorkersEachFlipOnceAndNeverWaitForTheWindow) {
  click(Control::wangsu);
  const Bytes chunk = "GET /c HTTP/1.1\r\nHost: " + H(4) + "\r\n\r\n";
  constexpr int THREADS = 4, EVENTS = 251;  // odd total: the glyph must end raised
  for (int t = 0; t < THREADS; ++t) server_.set_received(connection(10 + t), chunk);
  // The window thread processes nothing meanwhile, as while it is held in
  // stop: the workers must still finish.
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    // The chunk is taken by reference, which holds because the threads are joined before it goes
    // out of scope.
    workers.emplace_back([t, &chunk] {
      for (int i = 0; i < EVENTS; ++i) on_server_event(EVENT_DATA, connection(10 + t), static_cast<int32_t>(chunk.size()));
    });
  }
  for (auto& w : workers) w.join();
  refresh_glyph();
  EXPECT_EQ(server_.sent_count(), static_cast<size_t>(THREADS * EVENTS));
  // 4 × 251 is 1004 flips, an even number, so the glyph ends as 凹. One flip lost between the
  // workers would leave it at 凸.
  EXPECT_EQ(control_caption(Control::label1), (THREADS * EVENTS) % 2 ? "凸" : "凹");
}

}  // namespace
