// The file layer says nothing itself: a name it leaves alone goes, with the
// reason, to the listener the program set at its start, and the call
// reports that it refused.
#include "common/companion_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "tests/common/temp_folder.h"

namespace {

std::vector<std::pair<Text, Text>> g_told;

struct Listening {
  Listening() {
    g_told.clear();
    set_companion_refusal_listener([](const Text& path, const Text& why) { g_told.emplace_back(path, why); });
  }
  ~Listening() { set_companion_refusal_listener(nullptr); }
};

TEST(CompanionRefusal, EachRefusingCallTellsTheListenerOnce) {
  TempFolder dir;
  // A folder at a companion's name is nobody's file of ours, on both systems.
  const std::string planted = dir.file("planted");
  std::filesystem::create_directory(planted);
  const struct {
    const char* call;
    std::function<bool()> refuses;
  } cases[] = {
      {"remove_companion", [&] { return !remove_companion(planted); }},
      {"companion_name_free", [&] { return !companion_name_free(planted); }},
      {"write_companion", [&] { return !write_companion(planted, "x"); }},
  };
  Listening listening;
  for (const auto& c : cases) {
    g_told.clear();
    EXPECT_TRUE(c.refuses()) << c.call;
    ASSERT_EQ(g_told.size(), 1u) << c.call;
    EXPECT_EQ(g_told[0].first, planted) << c.call;
    EXPECT_FALSE(g_told[0].second.empty()) << c.call << ": the reason";
  }
  EXPECT_TRUE(std::filesystem::is_directory(planted)) << "left alone";
}

}  // namespace
