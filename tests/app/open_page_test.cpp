/*
 * Checks how a web page is opened from a process that may be running as root, in two stages.
 * plan_page_launch decides from the environment, the user id and the tool's path whether to launch
 * and as whom, and returns nothing when it must not; run_page_launch then carries the plan out.
 * The planning tests use an invented environment from env_of and start no process. The last test
 * runs a real child and needs root.
 */
#include "app/open_page_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"

namespace {

const Text URL = "https://tovrendi.example.org/";

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the pointers handed out stay valid as long as the closure
  // lives. The tests pass it as a temporary, so a plan must hold its own copies of the strings.
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

bool has(const std::vector<std::string>& env, const std::string& entry) {
  for (const auto& e : env) {
    if (e == entry) return true;
  }
  return false;
}

TEST(OpenPagePlan, NoDesktopSessionOpensNothing) {
  EXPECT_FALSE(plan_page_launch(URL, env_of({}), 1000, "/bin/true"));
  // A DISPLAY that is set but empty counts as no session.
  EXPECT_FALSE(plan_page_launch(URL, env_of({{"DISPLAY", ""}}), 1000, "/bin/true"));
}

TEST(OpenPagePlan, AnOrdinaryUserOpensAsItself) {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto plan = plan_page_launch(URL, env_of({{var, ":0"}}), 1000, "/bin/true");
    ASSERT_TRUE(plan) << var;
    EXPECT_FALSE(plan->drop_privileges);
    EXPECT_EQ(plan->argv, (std::vector<std::string>{"xdg-open", URL}));
  }
}

TEST(OpenPagePlan, RootBecomesTheUserWhoRanSudo) {
  // uid 65534 is "nobody" on Debian.
  auto plan = plan_page_launch(
      URL, env_of({{"DISPLAY", ":0"}, {"SUDO_UID", "65534"}, {"XAUTHORITY", "/x/.Xauthority"}, {"SECRET", "s"}}), 0,
      "/bin/true");
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->drop_privileges);
  EXPECT_EQ(plan->uid, 65534u);
  // The environment gives neither a group nor a user name, so both must be looked up from the uid.
  EXPECT_EQ(plan->gid, 65534u);
  EXPECT_TRUE(has(plan->env, "DISPLAY=:0"));
  EXPECT_TRUE(has(plan->env, "XAUTHORITY=/x/.Xauthority"));
  EXPECT_TRUE(has(plan->env, "USER=nobody"));
  // Root's own environment stays with root.
  EXPECT_FALSE(has(plan->env, "SECRET=s"));
}

TEST(OpenPagePlan, RootWithoutAnInvokingUserOpensNothing) {
  // The rows are: no SUDO_UID, root itself, a number with a trailing letter, and an empty value.
  // None of them names an ordinary user to become.
  for (std::map<std::string, std::string> vars : std::vector<std::map<std::string, std::string>>{
           {{"DISPLAY", ":0"}},
           {{"DISPLAY", ":0"}, {"SUDO_UID", "0"}},
           {{"DISPLAY", ":0"}, {"SUDO_UID", "65534x"}},
           {{"DISPLAY", ":0"}, {"SUDO_UID", ""}},
       }) {
    EXPECT_FALSE(plan_page_launch(URL, env_of(vars), 0, "/bin/true"));
  }
}

// The real launch, with a stand-in for xdg-open that writes down who ran
// it and with what.
TEST(OpenPageRun, RunsTheToolAsTheInvokingUserWithTheAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // The folder is opened to everyone below because the tool runs as uid 65534 and has to create
  // its record there.
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string tool = dir.file("fake-xdg-open");
  const std::string record = dir.file("record");
  {
    std::ofstream f(tool);
    // The record is written under another name and then moved into place, so the polling loop
    // cannot read a half-written line.
    f << "#!/bin/sh\necho \"$(id -u) $(id -g) $1 $HOME\" > " << record << ".tmp && mv " << record << ".tmp "
      << record << "\n";
  }
  ::chmod(tool.c_str(), 0755);
  auto plan = plan_page_launch(URL, env_of({{"DISPLAY", ":0"}, {"SUDO_UID", "65534"}}), 0, tool);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(run_page_launch(*plan));
  // Detached: the tool finishes on its own time.
  std::string line;
  // Waits at most 500 times 10 ms, about five seconds, and stops at the first line read.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last field is the HOME of nobody on Debian, which shows that the child did not keep
  // root's.
  EXPECT_EQ(line, "65534 65534 " + URL + " /nonexistent");
}

}  // namespace
