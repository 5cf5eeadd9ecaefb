// The guard's channel: what the guard takes from the pipe when the program
// ends, however the last write was cut and however the reads split it.
#include "hosts/hosts_guard.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

HostsState state(const char* path, bool dirty, std::vector<RememberedLine> remembered = {}) {
  HostsState s;
  s.hosts_path = path;
  s.dirty = dirty;
  s.remembered = std::move(remembered);
  return s;
}

// A length header written by hand, so the test does not lean on the
// framing it checks.
Bytes framed(const Bytes& payload) {
  const size_t n = payload.size();
  Bytes out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + payload;
}

// Gives the bytes at most `step` at a time, then 0: the pipe's end.
GuardReader pipe_of(const Bytes& bytes, size_t step) {
  auto at = std::make_shared<size_t>(0);
  return [bytes, step, at](char* buffer, size_t size) {
    const size_t n = std::min({size, step, bytes.size() - *at});
    std::copy_n(bytes.data() + *at, n, buffer);
    *at += n;
    return n;
  };
}

struct ChannelCase {
  const char* name;
  Bytes pipe;
  HostsState expected;
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

const HostsState FIRST = state("/a/hosts", true, {{"x", 1, "1.1.1.1 h"}});
const HostsState SECOND = state("/a/hosts", true, {{"x", 1, "1.1.1.1 h"}, {"", 0, "# top h"}});
const HostsState CLEAN = state("/a/hosts", false);

class GuardChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(GuardChannel, TheLastWholeStateHoldsWhateverTheReadsSize) {
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
    EXPECT_EQ(read_last_state(pipe_of(GetParam().pipe, step)), GetParam().expected) << "reads of " << step;
  }
}

const Bytes TWO = framed(encode_hosts_state(FIRST)) + framed(encode_hosts_state(SECOND));

INSTANTIATE_TEST_SUITE_P(
    Pipes, GuardChannel,
    ::testing::Values(
        ChannelCase{"EmptyPipeIsClean", "", HostsState()},
        ChannelCase{"OneState", framed(encode_hosts_state(FIRST)), FIRST},
        ChannelCase{"TheLaterStateWins", TWO, SECOND},
        ChannelCase{"CleanAfterDirty", TWO + framed(encode_hosts_state(CLEAN)), CLEAN},
        ChannelCase{"TornHeader", TWO + Bytes("\x30\x00", 2), SECOND},
        ChannelCase{"TornPayload", framed(encode_hosts_state(FIRST)) + framed(encode_hosts_state(SECOND)).substr(0, 20),
                    FIRST},
        ChannelCase{"OnlyATornFrameIsClean", framed(encode_hosts_state(FIRST)).substr(0, 9), HostsState()},
        ChannelCase{"AForeignPayloadLeavesTheStateBefore",
                    framed(encode_hosts_state(FIRST)) + framed("not a state") + framed(""), FIRST}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GuardFrame, IsTheLengthLittleEndianThenThePayload) {
  const Bytes payload(0x10203, 'p');
  EXPECT_EQ(guard_frame(payload), Bytes("\x03\x02\x01\x00", 4) + payload);
  EXPECT_EQ(guard_frame(""), Bytes(4, '\0'));
}

}  // namespace
