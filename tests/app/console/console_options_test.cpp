#include "app/console/console_options.h"

#include <gtest/gtest.h>

#include "app/console/console_render.h"
#include "app/window/main_window.h"

namespace {

// The defaults here are the expected defaults of the parser: the row "nothing" gives no values and
// so checks for port 80, /etc/hosts and no start. Rows are filled by position, so a new field
// belongs at the end, or the values in existing rows shift into the wrong fields.
struct Case {
  const char* name;
  std::vector<std::string> args;
  ConsoleAction action;
  std::string provider = "";
  bool start = false;
  std::string hosts_file = "/etc/hosts";
  int32_t port = 80;
  bool json = false;
};

class ConsoleOptionsTest : public ::testing::TestWithParam<Case> {};

TEST(ConsoleOptions, NoMeasureIsKeptForTheRun) {
  EXPECT_TRUE(parse_console_options({"--start"}).measure);
  const ConsoleOptions o = parse_console_options({"--no-measure", "--start", "--provider", "ali"});
  EXPECT_EQ(o.action, ConsoleAction::run);
  EXPECT_FALSE(o.measure);
}

TEST_P(ConsoleOptionsTest, Parses) {
  const Case& c = GetParam();
  ConsoleOptions o = parse_console_options(c.args);
  EXPECT_EQ(o.action, c.action);
  // After a refused command line the other fields are not part of the contract, so the test stops
  // at the message.
  if (c.action == ConsoleAction::usage_error) {
    EXPECT_FALSE(o.error.empty());
    return;
  }
  EXPECT_EQ(o.provider, c.provider);
  EXPECT_EQ(o.start, c.start);
  EXPECT_EQ(o.hosts_file, c.hosts_file);
  EXPECT_EQ(o.port, c.port);
  EXPECT_EQ(o.json, c.json);
}

const Case CASES[] = {
    {"nothing", {}, ConsoleAction::run},
    {"all_options",
     {"--provider", "wangsu", "--start", "--hosts-file", "./h", "--port", "8080"},
     ConsoleAction::run, "wangsu", true, "./h", 8080},
    {"equals_form", {"--provider=ali", "--port=65535", "--hosts-file=/tmp/x"}, ConsoleAction::run, "ali", false,
     "/tmp/x", 65535},
    {"provider_none", {"--provider", "none"}, ConsoleAction::run, "none"},
    {"every_radio_name_1", {"--provider", "ksyun"}, ConsoleAction::run, "ksyun"},
    {"every_radio_name_2", {"--provider", "baishan"}, ConsoleAction::run, "baishan"},
    {"every_radio_name_3", {"--provider", "hicloud"}, ConsoleAction::run, "hicloud"},
    {"every_radio_name_4", {"--provider", "qcloud"}, ConsoleAction::run, "qcloud"},
    {"last_one_wins", {"--port", "81", "--port", "82"}, ConsoleAction::run, "", false, "/etc/hosts", 82},
    {"port_1", {"--port", "1"}, ConsoleAction::run, "", false, "/etc/hosts", 1},
    {"help", {"--help"}, ConsoleAction::help},
    {"help_short", {"-h"}, ConsoleAction::help},
    {"help_beats_version", {"--version", "--help"}, ConsoleAction::help},
    {"version", {"--version"}, ConsoleAction::version},
    {"restore", {"--restore", "--hosts-file", "/tmp/h"}, ConsoleAction::restore, "", false, "/tmp/h"},
    {"check", {"--check"}, ConsoleAction::check},
    {"check_json_hosts", {"--json", "--check", "--hosts-file=/tmp/h"}, ConsoleAction::check, "", false, "/tmp/h", 80,
     true},
    {"json_alone", {"--json"}, ConsoleAction::usage_error},
    {"json_with_run", {"--start", "--json"}, ConsoleAction::usage_error},
    {"check_with_start", {"--check", "--start"}, ConsoleAction::usage_error},
    {"check_with_provider", {"--check", "--provider", "ali"}, ConsoleAction::usage_error},
    {"check_with_restore", {"--check", "--restore"}, ConsoleAction::usage_error},
    {"check_with_port", {"--check", "--port", "8080"}, ConsoleAction::usage_error},
    {"check_with_no_measure", {"--check", "--no-measure"}, ConsoleAction::usage_error},
    {"restore_with_no_measure", {"--restore", "--no-measure"}, ConsoleAction::usage_error},
    {"no_measure_with_value", {"--no-measure=1"}, ConsoleAction::usage_error},
    {"restore_with_port", {"--restore", "--port=8080"}, ConsoleAction::usage_error},
    {"config_empty", {"--config="}, ConsoleAction::usage_error},
    {"config_missing_value", {"--config"}, ConsoleAction::usage_error},
    {"check_with_value", {"--check=yes"}, ConsoleAction::usage_error},
    {"restore_with_start", {"--restore", "--start"}, ConsoleAction::usage_error},
    {"restore_with_provider", {"--provider", "ali", "--restore"}, ConsoleAction::usage_error},
    {"unknown_option", {"--verbose"}, ConsoleAction::usage_error},
    {"positional", {"wangsu"}, ConsoleAction::usage_error},
    {"unknown_after_good", {"--start", "-x"}, ConsoleAction::usage_error},
    {"bad_provider", {"--provider", "akamai"}, ConsoleAction::usage_error},
    {"provider_case", {"--provider", "Wangsu"}, ConsoleAction::usage_error},
    {"provider_caption_is_no_name", {"--provider", "网宿"}, ConsoleAction::usage_error},
    {"provider_missing_value", {"--provider"}, ConsoleAction::usage_error},
    {"provider_none_with_start_redirects_nothing", {"--start", "--provider=none"}, ConsoleAction::usage_error},
    {"port_0", {"--port", "0"}, ConsoleAction::usage_error},
    {"port_65536", {"--port", "65536"}, ConsoleAction::usage_error},
    {"port_wraps", {"--port", "4294967376"}, ConsoleAction::usage_error},
    {"port_negative", {"--port", "-80"}, ConsoleAction::usage_error},
    {"port_plus", {"--port", "+80"}, ConsoleAction::usage_error},
    {"port_trailing", {"--port", "80x"}, ConsoleAction::usage_error},
    {"port_empty", {"--port="}, ConsoleAction::usage_error},
    {"port_missing", {"--port"}, ConsoleAction::usage_error},
    {"hosts_file_empty", {"--hosts-file", ""}, ConsoleAction::usage_error},
    {"flag_with_value", {"--start=yes"}, ConsoleAction::usage_error},
    {"double_dash_ends_the_options", {"--start", "--provider", "ali", "--"}, ConsoleAction::run, "ali", true},
    {"double_dash_alone", {"--"}, ConsoleAction::run},
    {"nothing_may_follow_double_dash", {"--", "--start"}, ConsoleAction::usage_error},
    {"double_dash_as_a_value", {"--hosts-file", "--"}, ConsoleAction::run, "", false, "--"},
    // A bad option anywhere stops the run, even beside --help.
    {"help_with_bad_port", {"--help", "--port", "0"}, ConsoleAction::usage_error},
};

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Args, ConsoleOptionsTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleOptions, ConfigGoesWithEveryModeThatReadsTheTable) {
  for (ConsoleAction mode : {ConsoleAction::run, ConsoleAction::check, ConsoleAction::restore}) {
    std::vector<std::string> args = {"--config", "my.conf"};
    if (mode == ConsoleAction::check) args.push_back("--check");
    if (mode == ConsoleAction::restore) args.push_back("--restore");
    const ConsoleOptions o = parse_console_options(args);
    EXPECT_EQ(o.action, mode);
    EXPECT_EQ(o.config, "my.conf");
  }
}

// Every option the check does not take is named, in one line.
TEST(ConsoleOptions, CheckNamesEveryOptionItDoesNotTake) {
  const ConsoleOptions o = parse_console_options({"--check", "--port", "81", "--provider", "ali", "--json"});
  EXPECT_EQ(o.action, ConsoleAction::usage_error);
  EXPECT_EQ(o.error, "--check takes only --hosts-file, --config and --json, not --provider, --port");
}

// The keys 1-6 take the providers in the window's order; --help lists
// them so, in both languages.
TEST(ConsoleOptions, UsageListsTheProvidersInTheOrderOfTheKeys) {
  std::string order;
  for (char key = '1'; key <= '6'; ++key) {
    Control id;
    ASSERT_TRUE(console_control_for_key(key, id));
    order += std::string(order.empty() ? "" : ", ") + control_layout(id).name;
  }
  EXPECT_EQ(order, "ksyun, baishan, hicloud, wangsu, qcloud, ali");
  for (bool chinese : {false, true}) {
    EXPECT_NE(console_usage("tovrendi", chinese).find("--provider NAME    " + order), std::string::npos) << chinese;
  }
  EXPECT_EQ(console_usage("tovrendi", true).rfind("用法: tovrendi", 0), 0u);
  EXPECT_EQ(console_usage("tovrendi", false).rfind("Usage: tovrendi", 0), 0u);
}

// An option that needs a value takes the next argument without looking at its form.
TEST(ConsoleOptions, ValueThatLooksLikeAnOptionIsTakenAsTheValue) {
  // "--hosts-file --start" names a file called "--start"; it does not press Start.
  ConsoleOptions o = parse_console_options({"--hosts-file", "--start"});
  EXPECT_EQ(o.action, ConsoleAction::run);
  EXPECT_EQ(o.hosts_file, "--start");
  EXPECT_FALSE(o.start);
}

// The text is spelled out here, so a new version number has to be changed in this test as well.
TEST(ConsoleOptions, VersionIsTheProgramsNameAndThreeNumbers) { EXPECT_STREQ(CONSOLE_VERSION, "tovrendi 1.5.0"); }

TEST(ConsoleOptions, UsageNamesEveryOptionAndExitCode) {
  const std::string usage = console_usage("tovrendi");
  // "--" and "130" are searched with blanks around them; otherwise the start of "--start" or
  // digits inside a longer number would be enough.
  for (const char* part : {"--provider NAME", "--start", "--hosts-file PATH", "--port N", "--restore", "--help",
                           "--version", "  --  ", "  130  "}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

}  // namespace
