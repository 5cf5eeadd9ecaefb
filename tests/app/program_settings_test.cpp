// The settings a run goes by: a good file's table is the one in use, a
// refused or missing one leaves the built-in table, and the hint names the
// key to change.
#include "app/program_settings.h"

#include <gtest/gtest.h>

#include "app/provider_profiles.h"
#include "tests/common/temp_folder.h"

namespace {

class ProgramSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { forget_settings(); }
  TempFolder dir;
};

TEST_F(ProgramSettingsTest, AGoodFileIsTheTableInUse) {
  const std::string path = dir.file("tovrendi.ini");
  write_file_bytes(path, "H6=st.example.test\r\nmeasure=off\r\n");
  const SettingsInUse& s = load_settings(path, false);
  EXPECT_FALSE(s.refused());
  EXPECT_EQ(s.source(), path);
  EXPECT_FALSE(measuring_on());
  EXPECT_EQ(host_table()[5], "st.example.test");
  EXPECT_EQ(profile_by_radio("baishan")->target_host, "st.example.test");
}

TEST_F(ProgramSettingsTest, ARefusedOrMissingFileLeavesTheBuiltInTable) {
  const std::string path = dir.file("tovrendi.ini");
  write_file_bytes(path, "H6=st.example.test\nH12=x\n");
  const SettingsInUse& bad = load_settings(path, false);
  EXPECT_TRUE(bad.refused());
  EXPECT_EQ(bad.refusal.line, 2u);
  EXPECT_EQ(bad.source(), "built-in");
  EXPECT_EQ(host_table(), built_in_host_table().hosts);
  EXPECT_TRUE(measuring_on());

  // No file where none was named is no fault; a named one that is missing is.
  const std::string missing = dir.file("none.conf");
  EXPECT_FALSE(load_settings(missing, false).refused());
  EXPECT_EQ(settings_in_use().source(), "built-in");
  const SettingsInUse& named = load_settings(missing, true);
  EXPECT_TRUE(named.refused());
  EXPECT_EQ(named.refusal.fault, SettingsFault::unreadable);
  EXPECT_EQ(named.refusal.line, 0u);
}

TEST_F(ProgramSettingsTest, TheHintNamesEachStaleTargetByItsKey) {
  const std::string path = dir.file("tovrendi.ini");
  write_file_bytes(path, "H9=qc.example.test\n");
  load_settings(path, false);
  std::vector<probe::CheckResult> results(3);
  results[0] = {"qcloud", "qc.example.test", "", -1, -1, probe::Verdict::no_address};
  results[1] = {"ali", built_in_host_table().hosts[9], "", -1, -1, probe::Verdict::no_address};
  results[2] = {"ksyun", built_in_host_table().hosts[0], "192.0.2.1", 5, 206, probe::Verdict::ok};
  EXPECT_EQ(stale_target_hint(results, "tovrendi.ini"),
            "目标主机已无解析，可在 tovrendi.ini 中更换: H9 qc.example.test, H10 " + built_in_host_table().hosts[9]);
  results.resize(1);
  results[0].verdict = probe::Verdict::timeout;
  EXPECT_EQ(stale_target_hint(results, "tovrendi.ini"), "");
}

}  // namespace
