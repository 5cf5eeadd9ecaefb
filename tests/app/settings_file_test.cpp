// A settings file is used whole or not at all: any bad line gives the
// built-in settings and names the first bad line; a good one changes only
// the keys it gives.
#include "app/settings_file.h"

#include <gtest/gtest.h>

#include "settings_template.h"

namespace {

const Text& built_in(int n) { return built_in_host_table().hosts[static_cast<size_t>(n - 1)]; }

struct BadFile {
  const char* name;
  Text text;
  size_t line;
  SettingsFault fault;
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class BadSettingsFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadSettingsFile, IsRefusedAtItsFirstBadLineAndNothingOfItIsUsed) {
  const BadFile& c = GetParam();
  const SettingsRead r = parse_settings(c.text);
  EXPECT_EQ(r.fault, c.fault);
  EXPECT_EQ(r.line, c.line);
  EXPECT_EQ(r.settings, ProgramSettings());
  // The message names the line, and says what is used instead.
  const Text en = settings_fault_text_en("f.ini", r);
  if (c.line > 0) {
    EXPECT_NE(en.find("f.ini line " + std::to_string(c.line) + ": "), Text::npos) << en;
  }
  EXPECT_NE(en.find("using the built-in host table"), Text::npos) << en;
  EXPECT_NE(settings_fault_text("tovrendi.ini", r).find("本次使用内置的主机表"), Text::npos);
}

const Text LABEL_64(64, 'a');
const Text NAME_254 = Text(63, 'a') + "." + Text(63, 'b') + "." + Text(63, 'c') + "." + Text(62, 'd');

INSTANTIATE_TEST_SUITE_P(
    EachKind, BadSettingsFile,
    ::testing::Values(
        BadFile{"unknown_key", "H1=a.example\nH11=b.example\n", 2, SettingsFault::unknown_key},
        BadFile{"empty_key", "=a.example\n", 1, SettingsFault::unknown_key},
        BadFile{"section_line", "[hosts]\nH1=a.example\n", 1, SettingsFault::no_equals},
        BadFile{"no_equals", "\n# c\nH1 a.example\n", 3, SettingsFault::no_equals},
        BadFile{"repeated_key", "H2=a.example\r\nh2=b.example\r\n", 2, SettingsFault::repeated_key},
        BadFile{"chinese_comment", "H1=a.example\n# 注释\n", 2, SettingsFault::not_ascii},
        BadFile{"lone_cr", "H1=a.example\rH2=b.example\n", 1, SettingsFault::control_byte},
        BadFile{"nul_byte", Text("H1=a.exa\0mple\n", 14), 1, SettingsFault::control_byte},
        BadFile{"empty_label", "H3=a..example\n", 1, SettingsFault::bad_host},
        BadFile{"trailing_dot", "H3=a.example.\n", 1, SettingsFault::bad_host},
        BadFile{"underscore", "H4=a_b.example\n", 1, SettingsFault::bad_host},
        BadFile{"empty_value", "H4=\n", 1, SettingsFault::bad_host},
        BadFile{"blank_inside", "H4=a example\n", 1, SettingsFault::bad_host},
        BadFile{"label_of_64", "H5=" + LABEL_64 + ".example\n", 1, SettingsFault::bad_host},
        BadFile{"name_of_254", "H5=" + NAME_254 + "\n", 1, SettingsFault::bad_host},
        BadFile{"suffix_without_dot", "S1=steamserver.net\n", 1, SettingsFault::bad_suffix},
        BadFile{"suffix_dot_alone", "S1=.\n", 1, SettingsFault::bad_suffix},
        BadFile{"measure_yes", "measure=yes\n", 1, SettingsFault::bad_measure},
        // H5 given the name H6 keeps: two hosts of one name.
        BadFile{"same_as_built_in", "H5=st.dl.eccdnx.com\n", 1, SettingsFault::same_host},
        BadFile{"same_twice", "H1=x.example\nH2=x.example\n", 2, SettingsFault::same_host},
        BadFile{"same_in_another_case", "H1=x.example\nH2=X.Example\n", 2, SettingsFault::same_host},
        BadFile{"first_bad_line_wins", "H1=ok.example\nH2=bad_name\nH3=also bad\n", 2, SettingsFault::bad_host},
        BadFile{"clash_before_a_later_fault", "H1=x.example\nH2=x.example\nH11=y\n", 2, SettingsFault::same_host},
        BadFile{"too_large", Text(SETTINGS_FILE_LIMIT + 1, '#'), 0, SettingsFault::too_large}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, SameHostNamesTheOtherKey) {
  const SettingsRead r = parse_settings("H5=st.dl.eccdnx.com\n");
  EXPECT_EQ(r.key, "H5");
  EXPECT_EQ(r.detail, "H6");
  EXPECT_EQ(settings_fault_text_en("f", r), "f line 1: H5 is the same as H6: the ten hosts must differ; using the "
                                           "built-in host table, nothing of the file");
}

TEST(SettingsFile, AGoodFileChangesOnlyTheKeysItGives) {
  // A byte order mark, CR LF, blanks around '=', comments of both kinds,
  // keys and names in any case (names are kept in lower case, as requests
  // carry them) and a last line without a break.
  const SettingsRead r = parse_settings(
      "\xEF\xBB\xBF# mine\r\n  h1 = A.Example  \r\n; note\r\n\r\n\tS1=.EXAMPLE.net\r\nH10=" + Text(63, 'z') +
      ".example\r\nMeasure=OFF");
  ASSERT_EQ(r.fault, SettingsFault::none) << settings_fault_text_en("f", r);
  ProgramSettings want;
  want.table.hosts[0] = "a.example";
  want.table.hosts[9] = Text(63, 'z') + ".example";
  want.table.suffix = ".example.net";
  want.measure = false;
  EXPECT_EQ(r.settings, want);
}

TEST(SettingsFile, NamesMayTradePlacesAndAnEmptyFileIsTheBuiltInOne) {
  const SettingsRead swapped = parse_settings("H1=" + built_in(2) + "\nH2=" + built_in(1) + "\n");
  ASSERT_EQ(swapped.fault, SettingsFault::none) << settings_fault_text_en("f", swapped);
  EXPECT_EQ(swapped.settings.table.hosts[0], built_in(2));
  EXPECT_EQ(swapped.settings.table.hosts[1], built_in(1));
  EXPECT_EQ(parse_settings("").settings, ProgramSettings());
  EXPECT_EQ(parse_settings("measure=on\n").settings, ProgramSettings());
}

// The file the zip carries holds every built-in value, commented out: as
// it is it changes nothing, and with each ';' before a key taken away it
// still changes nothing.
TEST(SettingsFile, TheShippedFileHoldsTheBuiltInValues) {
  const Text shipped = SETTINGS_TEMPLATE;
  const SettingsRead as_shipped = parse_settings(shipped);
  ASSERT_EQ(as_shipped.fault, SettingsFault::none) << settings_fault_text_en("tovrendi.ini", as_shipped);
  Text opened;
  size_t keys = 0;
  for (size_t at = 0; at < shipped.size();) {
    size_t lf = shipped.find('\n', at);
    if (lf == Text::npos) lf = shipped.size();
    Text line = shipped.substr(at, lf - at);
    if (line.size() > 1 && line[0] == ';' && line[1] != ' ' && line.find('=') != Text::npos) {
      line.erase(0, 1);
      ++keys;
    }
    opened += line + "\n";
    at = lf + 1;
  }
  EXPECT_EQ(keys, HOST_COUNT + 2);  // H1..H10, S1 and measure
  const SettingsRead r = parse_settings(opened);
  ASSERT_EQ(r.fault, SettingsFault::none) << settings_fault_text_en("tovrendi.ini", r);
  EXPECT_EQ(r.settings, ProgramSettings());
}

}  // namespace
