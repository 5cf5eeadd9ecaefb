// Switching provider while serving, over the real hosts editor on a temp
// hosts file: each refusal with its status, the switch itself (file, rule,
// radio), and a failed write that leaves the provider in effect whole.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "app/program_end.h"
#include "app/provider_switch.h"
#include "app/status_service.h"
#include "redirect/redirect_responder.h"
#include "tests/app/app_test_support.h"
#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/server/thread_state_linux.h"
#endif

namespace {

class ProviderSwitch : public AppTest {
 protected:
  // The exit sequence's hosts edit: the sequence itself ends the process
  // (its tests run it in a child), and the checks after it must run.
  void exit_hosts_edit() {
    editor_.clear_lines();
    editor_.prepare(HOSTS_CLEANUP);
  }
};

Text H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }

const Text ORIGINAL = "# mine\n127.0.0.1 localhost\n10.1.1.1 " + H(4) + "\n# end";

// What Start with that provider makes of ORIGINAL: the lines naming its
// hosts out, the last line given the file's break, its own lines after.
Text started_with(const char* radio) {
  Text t;
  for (const Text& line : {Text("# mine"), Text("127.0.0.1 localhost"), "10.1.1.1 " + H(4), Text("# end")}) {
    bool named = false;
    for (const Text& h : profile_by_radio(radio)->redirected_hosts) named = named || line.find(h) != Text::npos;
    if (!named) t += line + "\n";
  }
  for (const Text& h : profile_by_radio(radio)->redirected_hosts) t += "127.0.0.249 " + h + "\n\n";
  return t;
}

Control radio_control(const char* radio) {
  for (Control c : RADIO_CONTROLS) {
    if (Text(control_layout(c).name) == radio) return c;
  }
  return Control::baishan;
}

TEST_F(ProviderSwitch, RefusalsChangeNothingAndASwitchMovesFileRuleAndRadio) {
  write_file_bytes(hosts_path(), ORIGINAL);
  EXPECT_EQ(switch_provider("ksyun").status, 409) << "not serving yet";
  click(Control::startservice);  // baishan, the window's default
  take_boxes();
  ASSERT_EQ(read_file_bytes(hosts_path()), started_with("baishan"));

  struct Refusal {
    const char* name;
    int status;
  } refusals[] = {{"nope", 400}, {"", 400}, {"BAISHAN", 400}, {"ksyun\r\n", 400}};
  for (const Refusal& r : refusals) EXPECT_EQ(switch_provider(r.name).status, r.status) << r.name;
  {
    HostsEditMark another;  // Start's or Exit's edit, or another switch
    EXPECT_EQ(switch_provider("wangsu").status, 409);
  }
  const SwitchAnswer same = switch_provider("baishan");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "{\"provider\":\"baishan\"}");
  EXPECT_EQ(read_file_bytes(hosts_path()), started_with("baishan"));
  EXPECT_EQ(published_profile(), profile_by_radio("baishan"));

  const SwitchAnswer done = switch_provider("wangsu");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"provider\":\"wangsu\"}");
  EXPECT_EQ(read_file_bytes(hosts_path()), started_with("wangsu"));
  EXPECT_EQ(published_profile(), profile_by_radio("wangsu")) << "the workers' rule";
  for (Control c : RADIO_CONTROLS) {
    EXPECT_EQ(control_checked(c), c == radio_control("wangsu")) << control_layout(c).name;
    EXPECT_FALSE(control_enabled(c)) << "the radios stay disabled";
  }
  EXPECT_EQ(last_switch_error(), "");

  EXPECT_EQ(switch_provider("qcloud").status, 200);
  EXPECT_EQ(read_file_bytes(hosts_path()), started_with("qcloud"));
  exit_hosts_edit();
  EXPECT_EQ(read_file_bytes(hosts_path()), ORIGINAL);
}

// The workers read the rule once per request: whatever moment a request
// comes in during a switch, the rule is the old provider's or the new one's.
TEST_F(ProviderSwitch, TheRuleDuringASwitchIsAlwaysOneOfTheTwo) {
  write_file_bytes(hosts_path(), ORIGINAL);
  click(Control::startservice);
  take_boxes();
  const char* order[] = {"wangsu", "ksyun", "ali", "baishan"};
  const ProviderProfile* from = profile_by_radio("baishan");
  for (const char* name : order) {
    const ProviderProfile* to = profile_by_radio(name);
    std::atomic<bool> stop{false};
    std::atomic<const ProviderProfile*> odd{nullptr};
    std::atomic<bool> saw_none{false};
    std::thread worker([&] {
      while (!stop.load()) {
        const ProviderProfile* now = published_profile();
        if (!now) saw_none = true;
        if (now && now != from && now != to) odd = now;
      }
    });
    EXPECT_EQ(switch_provider(name).status, 200);
    stop = true;
    worker.join();
    EXPECT_FALSE(saw_none.load()) << "no rule for a moment, switching to " << name;
    EXPECT_EQ(odd.load(), nullptr) << "a third provider's rule, switching to " << name;
    from = to;
  }
  exit_hosts_edit();
  EXPECT_EQ(read_file_bytes(hosts_path()), ORIGINAL);
}

TEST_F(ProviderSwitch, AFailedWriteIs500AndTheProviderInEffectStaysWhole) {
  write_file_bytes(hosts_path(), ORIGINAL);
  click(Control::startservice);
  take_boxes();
  SwitchAnswer failed;
  {
    WriteBlocker block(hosts_path());
    if (!block.active()) GTEST_SKIP() << block.reason();
    failed = switch_provider("ali");
  }
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find(hosts_path()), Text::npos) << failed.body;
  EXPECT_EQ(read_file_bytes(hosts_path()), started_with("baishan"));
  EXPECT_EQ(published_profile(), profile_by_radio("baishan"));
  EXPECT_TRUE(control_checked(Control::baishan));
  EXPECT_NE(status_snapshot().switch_error, "") << "the page says why";
  EXPECT_TRUE(take_boxes().empty()) << "the page answers; no box";
  // And the next one works, from the state that stayed.
  EXPECT_EQ(switch_provider("ali").status, 200);
  EXPECT_EQ(read_file_bytes(hosts_path()), started_with("ali"));
  EXPECT_EQ(status_snapshot().switch_error, "");
  exit_hosts_edit();
  EXPECT_EQ(read_file_bytes(hosts_path()), ORIGINAL);
}

// A POST /provider still waiting for the window thread when the exit
// sequence begins answers at once: the sequence then holds that thread in
// the server's stop, which waits for the workers. It ends the process, so
// it runs in a child, and the clean-up, the last thing that runs, tells
// what the worker got.
#ifndef _WIN32
std::thread g_poster;
SwitchAnswer g_posted;

void report_the_post() {
  if (g_poster.joinable()) g_poster.join();
  std::fprintf(stderr, "post: %d %s", g_posted.status, g_posted.body.c_str());
  std::fflush(stderr);
}
#endif

TEST_F(ProviderSwitch, APostWaitingWhenTheExitBeginsAnswersAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "sees the worker wait through /proc";
#else
  auto run = [this] {
    write_file_bytes(hosts_path(), ORIGINAL);
    click(Control::startservice);
    take_boxes();
    register_cleanup(report_the_post);
    // The click is queued first: the window thread gets to the exit before
    // it gets to the switch the POST asks for.
    post_click(Control::exit);
    static std::atomic<pid_t> poster_tid{0};
    g_poster = std::thread([] {
      poster_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      g_posted = provider_post("POST /provider HTTP/1.1\r\nHost: 127.0.0.249\r\n\r\nradio=wangsu");
    });
    if (!wait_until_asleep(poster_tid, std::chrono::steady_clock::now() + std::chrono::seconds(5))) std::exit(8);
    process_pending_messages();
    std::exit(7);
  };
  // Not "the window is busy" ten seconds later.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::HasSubstr("post: 409 "), ::testing::Not(::testing::HasSubstr("busy"))));
#endif
}

}  // namespace
