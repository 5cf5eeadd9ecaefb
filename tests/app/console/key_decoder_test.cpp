// The keys a byte stream from a terminal carries: escape sequences are read
// whole and dropped, however the reads cut them, and only the bytes typed
// as keys come out.
#include "app/console/key_decoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One stream of input: the reads go in order into a single fresh decoder, and what the feeds
// return is joined and compared with keys.
struct Case {
  const char* name;
  std::vector<std::string> reads;  // one entry per read()
  std::string keys;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the case's name instead
// of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A carriage return and a line feed each give a newline, so enter_as_cr_or_lf yields four, its
// last read counting twice. In an_endless_osc_gives_up 302 bytes come before the s and 43 x come
// out, so 259 are swallowed: ESC, the bracket and 257 x.
const Case CASES[] = {
    {"plain_keys", {"1s", "q"}, "1sq"},
    {"enter_as_cr_or_lf", {"\r", "\n", "\r\n"}, "\n\n\n\n"},
    {"control_bytes_and_utf8_dropped", {"\x01\x7f\xe9\x87\x91s"}, "s"},
    {"arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, ""},
    {"arrows_in_application_mode", {"\x1bOA\x1bOB"}, ""},
    {"page_up_is_not_5", {"\x1b[5~"}, ""},
    {"page_down_between_keys", {"1\x1b[6~2"}, "12"},
    {"f1_to_f4", {"\x1bOP\x1bOQ\x1bOR\x1bOS"}, ""},
    {"f4_in_the_linux_console_and_f5_f12", {"\x1b[[D\x1b[15~\x1b[24~"}, ""},
    {"shift_ctrl_arrow_with_parameters", {"\x1b[1;5A\x1b[1;2P"}, ""},
    {"home_end_insert_delete", {"\x1b[H\x1b[F\x1b[2~\x1b[3~"}, ""},
    {"alt_q_is_not_q", {"\x1bq"}, ""},
    {"x10_mouse_report_with_raw_bytes", {"\x1b[M !!s"}, "s"},
    {"x10_mouse_report_bytes_that_look_like_keys", {"\x1b[M" "1qs", "a"}, "a"},
    {"sgr_mouse_report", {"\x1b[<0;12;5M\x1b[<0;12;5m"}, ""},
    {"focus_in_and_out", {"\x1b[I\x1b[O"}, ""},
    {"bracketed_paste_markers_drop_only_themselves", {"\x1b[200~ab\x1b[201~"}, "ab"},
    {"osc_answer_ended_by_bel", {"\x1b]11;rgb:0000/0000/0000\x07" "s"}, "s"},
    {"osc_answer_ended_by_st", {"\x1b]10;rgb:ffff/ffff/ffff\x1b\\q"}, "q"},
    {"split_after_esc", {"\x1b", "[A", "s"}, "s"},
    {"split_after_the_bracket", {"\x1b[", "A"}, ""},
    {"split_inside_the_parameters", {"\x1b[1", ";5", "A2"}, "2"},
    {"split_page_up_before_the_tilde", {"\x1b[5", "~"}, ""},
    {"split_ss3", {"\x1bO", "S"}, ""},
    {"split_mouse_report", {"\x1b[M", " ", "!!", "q"}, "q"},
    {"split_osc_and_its_terminator", {"\x1b]11;rgb:0/0/0\x1b", "\\", "a"}, "a"},
    {"one_byte_per_read", {"\x1b", "[", "1", "5", "~", "s"}, "s"},
    {"esc_esc_then_a_sequence", {"\x1b\x1b[A1"}, "1"},
    {"a_broken_sequence_ends_at_a_control_byte", {"\x1b[12\n"}, ""},
    {"a_long_run_of_parameters_picks_no_provider", {"\x1b[" + std::string(100, '1'), "~s"}, "s"},
    // Past 256 bytes it is no answer of a terminal's: what follows is typed.
    {"an_endless_osc_gives_up", {"\x1b]" + std::string(300, 'x'), "s"}, std::string(43, 'x') + "s"},
};

class KeyDecoderTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeyDecoderTest, Decodes) {
  KeyDecoder d;
  std::string keys;
  for (const std::string& r : GetParam().reads) keys += d.feed(r);
  EXPECT_EQ(keys, GetParam().keys);
  // The stream must also leave the decoder idle; a sequence still open here would swallow the next
  // key typed.
  EXPECT_FALSE(d.pending());
}

INSTANTIATE_TEST_SUITE_P(Streams, KeyDecoderTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDecoder, TheEscKeyAloneIsForgottenAfterAPause) {
  KeyDecoder d;
  EXPECT_EQ(d.feed("\x1b"), "");
  // A lone ESC may be the key itself or the start of a sequence, so it stays pending until more
  // bytes or a timeout settle it.
  EXPECT_TRUE(d.pending());
  d.timeout();
  EXPECT_FALSE(d.pending());
  // Without the timeout this q would complete an Alt+q and be dropped, as in alt_q_is_not_q.
  EXPECT_EQ(d.feed("q"), "q");
}

TEST(KeyDecoder, APauseInsideASequenceDoesNotEndIt) {
  KeyDecoder d;
  EXPECT_EQ(d.feed("\x1b[1;5"), "");
  // Parameters have already arrived, so the timeout must keep the state here; forgetting it would
  // let the A below out as a key.
  d.timeout();
  EXPECT_EQ(d.feed("A"), "");  // the Up arrow's final byte, not 'A'
  EXPECT_EQ(d.feed("s"), "s");
}

}  // namespace
