// The probe as the running program has it: the page answered for our own
// host only (in pieces the server takes), the counts per host, and the
// HTTPS counter's reading of a hello.
#include "app/provider_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/host_counts.h"
#include "app/program_settings.h"
#include "app/start_settings.h"
#include "app/status_service.h"
#include "probe/probe_service.h"
#include "redirect/redirect_responder.h"
#include "tests/app/app_test_support.h"

namespace {

using ::testing::HasSubstr;

// Hosts are numbered from 1, so H(1) is the table's first entry; n must lie between 1 and
// HOST_COUNT.
Text H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }

using ProviderProbe = AppTest;

// Plays one received chunk through the server callback on a thread other than the test's own. The
// join makes the call synchronous, so the replies can be read from sent() as soon as it returns.
void deliver(const Bytes& chunk, RecordingServer& server, ConnectionHandle c) {
  // The chunk must be in place before the event, which carries only the connection and the byte
  // count.
  server.set_received(c, chunk);
  std::thread worker([&] { on_server_event(EVENT_DATA, c, static_cast<int32_t>(chunk.size())); });
  worker.join();
}

Bytes joined(const std::vector<Bytes>& pieces) {
  Bytes all;
  for (const Bytes& p : pieces) all += p;
  return all;
}

TEST_F(ProviderProbe, ThePageGoesOnlyToOurOwnHostInPiecesTheServerTakes) {
  click(Control::startservice);
  // A client's chunk starts the race (here against nothing on loopback), or
  // one already ran in this process: either way its rows fill the page.
  deliver("GET /depot/1/chunk/ab HTTP/1.1\r\nHost: " + H(1) + "\r\nUser-Agent: Valve/Steam HTTP Client 1.0\r\n\r\n",
          server_, connection(9));
  probe::probe_service().start_race();
  ASSERT_TRUE(probe::probe_service().wait_idle(30000));
  refresh_glyph();
  const Text glyph = control_caption(Control::label1);
  const ResponderCounts before = responder_counts();
  deliver("GET / HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", server_, connection(1));
  const auto pieces = server_.sent(connection(1));
  ASSERT_FALSE(pieces.empty());
  for (const Bytes& p : pieces) EXPECT_LE(p.size(), 4096u);
  const Bytes page = joined(pieces);
  const size_t head_end = page.find("\r\n\r\n");
  ASSERT_NE(head_end, Bytes::npos);
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_THAT(page, HasSubstr("\r\nContent-Length: " + std::to_string(page.size() - head_end - 4) + "\r\n"));
  EXPECT_THAT(page, HasSubstr("<table id=\"check\">"));
  EXPECT_THAT(page, HasSubstr("<meta name=\"race-token\" content=\"" + race_token() + "\">"));
  EXPECT_GT(pieces.size(), 1u) << "the page is larger than one send, so the pieces are what is tested";
  // Not a request of the client's: no glyph flip, no count.
  refresh_glyph();
  EXPECT_EQ(control_caption(Control::label1), glyph);
  EXPECT_EQ(responder_counts().passed_through, before.passed_through);
  EXPECT_EQ(responder_counts().redirected, before.redirected);

  deliver("GET /nope HTTP/1.1\r\nHost: 127.0.0.249:80\r\n\r\n", server_, connection(2));
  EXPECT_EQ(joined(server_.sent(connection(2))).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // Our address in another header is no request for the page: echoed, as before.
  const Bytes foreign = "GET / HTTP/1.1\r\nHost: example.test\r\nReferer: http://127.0.0.249/\r\n\r\n";
  deliver(foreign, server_, connection(3));
  EXPECT_EQ(server_.sent(connection(3)), std::vector<Bytes>{foreign});
}

TEST_F(ProviderProbe, JsonShowsProviderTargetAndCountsPerHost) {
  click(Control::wangsu);
  click(Control::startservice);
  // Returns redirected and passed for one host, or two zeros while the host has no row yet, so a
  // baseline can be taken before its first request.
  const auto counts_of = [](const Text& host) {
    for (const auto& c : host_counts()) {
      if (c.host == host) return std::make_pair(c.redirected, c.passed);
    }
    return std::make_pair(uint64_t{0}, uint64_t{0});
  };
  // Baselines are taken before the first delivery; the checks below look at the differences alone.
  const auto h4 = counts_of(H(4)), h2 = counts_of(H(2)), other = counts_of("(other)"), sub = counts_of("*.steamserver.net");
  deliver("GET /depot/1/manifest/2/3 HTTP/1.1\r\nHost: " + H(4) + "\r\n\r\n", server_, connection(1));
  // The port is left out of the count's key, so this adds to the same row as the request before
  // it, giving the +2 below.
  deliver("GET /a HTTP/1.1\r\nHost: " + H(4) + ":80\r\n\r\n", server_, connection(1));
  deliver("GET /b HTTP/1.1\r\nHost: " + H(2) + "\r\n\r\n", server_, connection(2));  // the target: passed
  // A subdomain is counted under the shared wildcard row, not under its own name.
  deliver("GET /c HTTP/1.1\r\nHost: cache3.steamserver.net\r\n\r\n", server_, connection(3));
  // A host that is not handled passes through and is gathered under "(other)".
  deliver("GET /d HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n", server_, connection(4));
  EXPECT_EQ(counts_of(H(4)), std::make_pair(h4.first + 2, h4.second));
  EXPECT_EQ(counts_of(H(2)), std::make_pair(h2.first, h2.second + 1));
  EXPECT_EQ(counts_of("*.steamserver.net"), std::make_pair(sub.first + 1, sub.second));
  EXPECT_EQ(counts_of("(other)"), std::make_pair(other.first, other.second + 1));
  // The ten handled hosts are always listed, in numbering order.
  const auto all = host_counts();
  // There may be further rows after the ten, such as the wildcard and "(other)", hence at least
  // and not exactly.
  ASSERT_GE(all.size(), HOST_COUNT);
  for (size_t i = 0; i < HOST_COUNT; ++i) EXPECT_EQ(all[i].host, host_table()[i]);

  deliver("GET /status.json HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", server_, connection(5));
  const Bytes json = joined(server_.sent(connection(5)));
  EXPECT_THAT(json, HasSubstr("Content-Type: application/json\r\n"));
  // The match begins with the blank line, so the JSON object must be the very start of the body.
  EXPECT_THAT(json, HasSubstr("\r\n\r\n{\"provider\":\"wangsu\",\"target\":\"" + H(2) + "\",\"requests\":{"));
  EXPECT_THAT(json, HasSubstr("\"https\":{\"listener\":\"off\",\"attempts\":{}}"));
}

TEST_F(ProviderProbe, EachClientAddressIsCountedOnItsOwn) {
  click(Control::wangsu);
  click(Control::startservice);
  const auto counts_of = [](const std::string& address) {
    for (const auto& c : client_counts()) {
      if (c.address == address) return std::make_pair(c.redirected, c.passed);
    }
    return std::make_pair(uint64_t{0}, uint64_t{0});
  };
  const auto c21 = counts_of("10.0.0.21"), c22 = counts_of("10.0.0.22");
  deliver("GET /a HTTP/1.1\r\nHost: " + H(4) + "\r\n\r\n", server_, connection(21));
  deliver("GET /b HTTP/1.1\r\nHost: " + H(4) + "\r\n\r\n", server_, connection(21));
  deliver("GET /c HTTP/1.1\r\nHost: " + H(2) + "\r\n\r\n", server_, connection(22));  // the target: passed
  EXPECT_EQ(counts_of("10.0.0.21"), std::make_pair(c21.first + 2, c21.second));
  EXPECT_EQ(counts_of("10.0.0.22"), std::make_pair(c22.first, c22.second + 1));
  // The page's own requests are no client traffic.
  deliver("GET /status.json HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n", server_, connection(22));
  EXPECT_EQ(counts_of("10.0.0.22"), std::make_pair(c22.first, c22.second + 1));
  const Bytes json = joined(server_.sent(connection(22)));
  EXPECT_THAT(json, HasSubstr("\"10.0.0.21\":{\"redirected\":" + std::to_string(c21.first + 2) + ","));
}

TEST_F(ProviderProbe, ABoxOnTheLanServesThePageOnItsOwnAddressOnly) {
  set_page_address("10.0.0.2");
  click(Control::startservice);
  deliver("GET /status.json HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n", server_, connection(6));
  EXPECT_THAT(joined(server_.sent(connection(6))), HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_EQ(maker_page_url(), "http://10.0.0.2/");
  // 127.0.0.249 is nobody's page there: the request goes back as it came.
  const Bytes loopback = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\n";
  deliver(loopback, server_, connection(7));
  EXPECT_EQ(joined(server_.sent(connection(7))), loopback);
  set_page_address("127.0.0.249");
}

// The page names where the HTTPS counter listens, with the port it is set
// to, not a fixed 443.
TEST_F(ProviderProbe, TheHttpsLineNamesThePortTheCounterIsSetTo) {
  for (const int32_t port : {443, 8443}) {
    start_settings().https_port = port;
    EXPECT_THAT(probe::status_html(status_snapshot(), probe::PageLanguage::english),
                HasSubstr("<p id=\"https-listener\">127.0.0.249:" + std::to_string(port) + ": off</p>"))
        << port;
  }
  start_settings().https_port = 0;
}

TEST_F(ProviderProbe, MeasuringOffAsksNoOneAndAboutSaysHowToTurnItOn) {
  const Text hint = start_settings().measure_off_hint;
  start_settings().measure = false;
  start_settings().measure_off_hint = "turn it on so";
  wire_provider_probe(nullptr);
  EXPECT_TRUE(about_check_then_tip());
  const auto boxes = take_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_THAT(boxes[0].text, HasSubstr("measuring is off"));
  EXPECT_THAT(boxes[0].text, HasSubstr("turn it on so"));
  EXPECT_FALSE(probe::probe_service().view().check_running) << "About ran no check";
  EXPECT_EQ(probe::probe_service().start_race(), probe::RaceStart::off);
  EXPECT_EQ(status_snapshot().measure, false);
  start_settings().measure = true;
  start_settings().measure_off_hint = hint;

  // measure=off in the settings file (Windows: tovrendi.ini beside the exe)
  // does the same, and the box names that file.
  const Text file = folder_.file("tovrendi.ini");
  write_file_bytes(file, "measure=off\r\n");
  load_settings(file, true);
  wire_provider_probe(nullptr);
  EXPECT_FALSE(measure_now());
  EXPECT_TRUE(about_check_then_tip());
  const auto from_file = take_boxes();
  ASSERT_EQ(from_file.size(), 1u);
  EXPECT_THAT(from_file[0].text, HasSubstr("measure=on"));
  EXPECT_THAT(from_file[0].text, HasSubstr(settings_file_shown_name()));
  EXPECT_EQ(probe::probe_service().start_race(), probe::RaceStart::off);
  forget_settings();
  keep_probe_on_loopback();
}

TEST_F(ProviderProbe, TheMakersPageIsTheStatusPageWithItsPort) {
  EXPECT_EQ(maker_page_url(), "http://127.0.0.249/");
  start_settings().port = 8080;
  EXPECT_EQ(maker_page_url(), "http://127.0.0.249:8080/");
  // The settings are shared by the whole process, so the port is put back for the tests that
  // follow.
  start_settings().port = 80;
}

TEST_F(ProviderProbe, TheTipNamesEveryProviderAndThePage) {
  std::vector<probe::CheckResult> results;
  for (const auto& t : probe_targets()) results.push_back({t.provider, t.target, "", -1, -1, probe::Verdict::no_address});
  const Text tip = check_tip_text(results);
  EXPECT_EQ(tip.rfind(probe::format_check_lines(results), 0), 0u);
  EXPECT_THAT(tip, HasSubstr("http://127.0.0.249/"));
  std::vector<Text> names;
  for (const auto& t : probe_targets()) names.push_back(t.provider);
  EXPECT_EQ(names, (std::vector<Text>{"ksyun", "baishan", "hicloud", "wangsu", "qcloud", "ali"}));
}

}  // namespace
