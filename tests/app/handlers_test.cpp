// Start and the exit sequence, over the real hosts editor on a temp hosts
// file and a server that records what it is asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/socket_errors.h"

#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

#include "app/provider_probe.h"
#include "app/start_failure.h"
#include "app/start_settings.h"
#include "app/window/provider_dialog.h"
#include "probe/probe_service.h"
#include "redirect/redirect_responder.h"
#include "tests/app/app_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* const START_FAILED = "Tovrendi启动失败....请检查是否被防火墙阻止了端口监听/本地80端口被占用";
const char* const START_CALL = "start 127.0.0.249 1 80 1000 1";

Text H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }

Text wangsu_hosts_after_start(const Text& kept_lines, const Text& brk) {
  Text t = kept_lines;
  for (int n : {1, 4, 5, 6, 7, 9, 8, 10}) t += "127.0.0.249 " + H(n) + brk + brk;
  return t;
}

using Handlers = AppTest;

TEST_F(Handlers, StartRunsTheServerThenWritesTheHostsLines) {
  write_file_bytes(hosts_path(), "# mine\n127.0.0.1 localhost\n\n10.1.1.1 " + H(4) + "\n");
  click(Control::wangsu);
  click(Control::startservice);

  ASSERT_EQ(server_.calls, std::vector<Text>{START_CALL});
  EXPECT_EQ(server_.callback, &on_server_event);
  EXPECT_EQ(read_file_bytes(hosts_path()), wangsu_hosts_after_start("# mine\n127.0.0.1 localhost\n\n", "\n"));
  for (Control c : RADIO_CONTROLS) EXPECT_FALSE(control_enabled(c));
  EXPECT_FALSE(control_enabled(Control::startservice));
  EXPECT_TRUE(control_enabled(Control::exit));
  EXPECT_TRUE(control_enabled(Control::about));
  EXPECT_TRUE(control_checked(Control::wangsu));
  EXPECT_EQ(published_profile(), profile_by_radio("wangsu"));
  auto boxes = take_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "done!");
  EXPECT_EQ(boxes[0].style, 0x2000u);
}

TEST_F(Handlers, FailedStartShowsTheErrorAndChangesNothing) {
  const Bytes original = "127.0.0.1 localhost\n";
  write_file_bytes(hosts_path(), original);
  server_.start_result = false;
  click(Control::startservice);

  auto boxes = take_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, START_FAILED);
  EXPECT_EQ(boxes[0].title, "error!");
  EXPECT_EQ(boxes[0].style, 0x2000u);  // no icon
  EXPECT_EQ(read_file_bytes(hosts_path()), original);
  for (const ControlLayout& l : control_layouts()) EXPECT_TRUE(control_enabled(l.id)) << l.name;
  EXPECT_TRUE(control_checked(Control::baishan));

  // Still Ready: Start can be pressed again.
  server_.start_result = true;
  click(Control::startservice);
  EXPECT_EQ(server_.calls, (std::vector<Text>{START_CALL, START_CALL}));
  EXPECT_FALSE(control_enabled(Control::startservice));
}

TEST_F(Handlers, FailedStartNamesTheCauseAndTheRealPort) {
  const int32_t saved = start_settings().port;
  start_settings().port = 8090;
  server_.start_result = false;
  server_.start_error_code = cport::WSAEACCES_CODE;
  click(Control::startservice);
  start_settings().port = saved;

  auto boxes = take_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Tovrendi启动失败....请检查是否被防火墙阻止了端口监听/本地8090端口被占用\r\n"
                           "原因:没有在127.0.0.249:8090监听的权限(" + needed_rights_text() + ")");
  EXPECT_EQ(boxes[0].title, "error!");
}

TEST_F(Handlers, LoadFailureIsNoServingAndASecondStartStartsAgain) {
  // A folder where the file should be: it exists, but cannot be read.
  make_folder(hosts_path());
  click(Control::startservice);

  auto boxes = take_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Failure");
  EXPECT_EQ(boxes[0].style, 0x2010u);
  // Back to the window as before the click: the server stopped.
  EXPECT_EQ(server_.calls, (std::vector<Text>{START_CALL, "stop"}));
  EXPECT_TRUE(control_enabled(Control::startservice));
  for (Control c : RADIO_CONTROLS) EXPECT_TRUE(control_enabled(c));

  remove_folder(hosts_path());
  write_file_bytes(hosts_path(), "127.0.0.1 localhost");
  click(Control::startservice);
  EXPECT_EQ(server_.calls, (std::vector<Text>{START_CALL, "stop", START_CALL}));
  EXPECT_FALSE(control_enabled(Control::startservice));
  EXPECT_THAT(read_file_bytes(hosts_path()), HasSubstr("127.0.0.249 " + H(1)));  // baishan redirects H1
}

TEST_F(Handlers, AboutBeforeStartShowsTheCheckThenOpensThePageWhileServing) {
  // The program reads the hosts file it edits: the user's own lines give
  // every target an address on loopback, so the check asks no resolver;
  // port 9 there takes no connection.
  Text lines = "127.0.0.1 localhost\n";
  for (const auto& t : probe_targets()) lines += "127.0.0.1 " + t.target + "\n";
  write_file_bytes(hosts_path(), lines);
  probe::ProbeConfig config;
  config.targets = probe_targets();
  config.hosts_text = [this] { return read_file_bytes(hosts_path()); };
  config.check.port = 9;
  config.race.port = 9;
  probe::probe_service().configure(config);
  std::vector<Text> opened;
  set_page_opener([&](const Text& url) { opened.push_back(url); });

#ifdef _WIN32
  // Windows: the provider dialog, modal; it is closed here once every row
  // is in (its rows are the dialog's own tests).
  std::thread user([] {
    HWND dlg = static_cast<HWND>(wait_own_window(PROVIDER_DIALOG_CAPTION, 15000));
    ASSERT_NE(dlg, nullptr) << "About opened no dialog";
    probe::probe_service().wait_idle(15000);
    PostMessageA(dlg, WM_COMMAND, IDCANCEL, 0);
  });
  click(Control::about);
  user.join();
  ASSERT_TRUE(probe::probe_service().wait_idle(15000));
  EXPECT_TRUE(take_boxes().empty());
  for (Control c : RADIO_CONTROLS) EXPECT_EQ(control_checked(c), c == Control::baishan) << "关闭 changes nothing";
#else
  click(Control::about);
  ASSERT_TRUE(probe::probe_service().wait_idle(15000));
  const auto boxes = take_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Tips");
  EXPECT_EQ(boxes[0].style, MSGBOX_OK | MSGBOX_ICON_INFORMATION | MSGBOX_TASKMODAL);
  const auto lines_shown = text_split_crlf(text_replace(boxes[0].text, "\n", "\r\n"));
  ASSERT_GE(lines_shown.size(), 7u);
  const char* order[] = {"ksyun", "baishan", "hicloud", "wangsu", "qcloud", "ali"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines_shown[i].rfind(Text(order[i]) + " " + profile_by_radio(order[i])->target_host + " 127.0.0.1 ", 0), 0u)
        << lines_shown[i];
  }
  EXPECT_THAT(boxes[0].text, HasSubstr("http://127.0.0.249/"));
  EXPECT_TRUE(opened.empty());

#endif
  click(Control::startservice);
  take_boxes();
  click(Control::about);  // while serving: the page, and no check
  EXPECT_EQ(opened, (std::vector<Text>{"http://127.0.0.249/"}));
  EXPECT_TRUE(probe::probe_service().wait_idle(0));
  EXPECT_TRUE(control_enabled(Control::exit));
  EXPECT_EQ(control_caption(Control::label1), "凹");
  keep_probe_on_loopback();
}

// The exit sequence ends the process, so each way of leaving runs in a
// child. What it did is printed by the clean-up routine, the last thing
// that runs; a handler that ran after end_program began would show there.
struct ExitWay {
  const char* name;
  void (*leave)();
};

void PrintTo(const ExitWay& w, std::ostream* os) { *os << w.name; }

RecordingServer* g_exit_server;
Text g_exit_hosts_path;
Text g_exit_log;

void log_stop_state() {
  g_exit_log += Text("stop(exit=") + (control_enabled(Control::exit) ? "on" : "off") + ",hosts=" +
                (read_file_bytes(g_exit_hosts_path) == "# mine\n" ? "clean" : "dirty") + ") ";
}

void cleanup_and_report() {
  // Nothing may reach a handler now: neither a click nor a close.
  post_click(Control::startservice);
  post_click(Control::exit);
  post_close();
  process_pending_messages();
  for (const Text& c : g_exit_server->calls) g_exit_log += c.substr(0, 5) + " ";
  std::fprintf(stderr, "log: %scleanup\n", g_exit_log.c_str());
  std::fflush(stderr);
}

class ExitSequence : public AppTest, public ::testing::WithParamInterface<ExitWay> {};

TEST_P(ExitSequence, RemovesTheLinesStopsTheServerAndEndsWithZero) {
  auto run = [this] {
    write_file_bytes(hosts_path(), "# mine\n");
    click(Control::startservice);
    g_exit_server = &server_;
    g_exit_hosts_path = hosts_path();
    server_.on_stop = log_stop_state;
    register_cleanup(cleanup_and_report);
    register_cleanup(cleanup_and_report);  // registered once only
    GetParam().leave();
    process_pending_messages();
    std::fprintf(stderr, "still running\n");
    std::exit(7);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              ::testing::AllOf(HasSubstr("log: stop(exit=off,hosts=clean) start stop cleanup\n"),
                               Not(HasSubstr("cleanup\nlog:"))));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, ExitSequence,
    ::testing::Values(ExitWay{"exit_button", [] { post_click(Control::exit); }},
                      ExitWay{"close_box", [] { post_close(); }},
                      ExitWay{"end_of_session", [] { post_end_session(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handlers, ExitBeforeAnyStartStillCleansTheFileAndStopsNothing) {
  auto run = [this] {
    write_file_bytes(hosts_path(), "# mine\n127.0.0.249 " + H(3) + "\n\n");
    g_exit_server = &server_;
    g_exit_hosts_path = hosts_path();
    server_.on_stop = log_stop_state;
    register_cleanup(cleanup_and_report);
    post_click(Control::exit);
    process_pending_messages();
    std::exit(7);
  };
  // stop is called; it does nothing on a server that never started.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), HasSubstr("log: stop(exit=off,hosts=clean) stop cleanup\n"));
}

// The first failure is the code a script sees; Ctrl-C gives way to a
// failure that follows it, and never hides one that came before.
TEST(ExitCode, AFailureWinsOverAnInterruption) {
  const std::vector<std::pair<std::vector<int32_t>, int>> cases = {
      {{EXIT_INTERRUPTED}, EXIT_INTERRUPTED},
      {{EXIT_INTERRUPTED, EXIT_HOSTS_FAILED}, EXIT_HOSTS_FAILED},
      {{EXIT_HOSTS_FAILED, EXIT_INTERRUPTED}, EXIT_HOSTS_FAILED},
      {{EXIT_START_FAILED, EXIT_HOSTS_FAILED}, EXIT_START_FAILED},
  };
  for (const auto& [codes, expected] : cases) {
    EXPECT_EXIT(
        {
          for (int32_t c : codes) set_exit_code(c);
          end_program(0);
        },
        ::testing::ExitedWithCode(expected), "");
  }
}

}  // namespace
