// Large hosts files go through the real path (load, remove, join into
// pieces, write) and must come out byte for byte as a plain model says:
// the file's bytes without the removed lines (each with its own break),
// then the loopback lines, each with the file's break and an empty line.
// Sizes run across the places where the writing changes its way (pieces
// of 64 KiB and more are written as they lie, the buffer holds 256 KiB).
#include <gtest/gtest.h>

#include <random>

#include "app/provider_profiles.h"
#include "common/file_io.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_lines.h"
#include "hosts/hosts_memory.h"
#include "tests/common/temp_folder.h"

namespace {

struct Generated {
  Bytes file;         // as it is on disk: mixed breaks, empty lines
  Bytes after_start;  // the model: kept lines + the loopback lines
};

// The file's first CR LF or LF.
std::string_view first_break(const Bytes& file) {
  const size_t lf = file.find('\n');
  if (lf == Bytes::npos) return NATIVE_LINE_BREAK;
  return lf > 0 && file[lf - 1] == '\r' ? std::string_view("\r\n") : std::string_view("\n");
}

// Lines that never name a handled host, in plain ASCII, GBK and UTF-8.
std::string filler(std::mt19937& rng, size_t length) {
  static const std::string parts[] = {"10.0.0.1 example.org", " ", "# ", "\xB5\xD8\xD6\xB7", "\xE4\xB8\x8B",
                                      "\x81", "\t", "a", "steam", "dl."};
  std::string line;
  while (line.size() < length) line += parts[rng() % std::size(parts)];
  return line;
}

Generated generate(std::mt19937& rng, size_t target_size, const std::vector<Text>& hosts) {
  static const char* const breaks[] = {"\r\n", "\n", "\r"};
  Generated g;
  // Now and then a very long line, so some runs of kept lines are large
  // pieces and some are small, in every order.
  const int removal_percent = static_cast<int>(rng() % 40);
  bool after_cr = false;
  while (g.file.size() < target_size) {
    const unsigned kind = rng() % 100;
    std::string line;
    bool kept = true;
    if (kind < static_cast<unsigned>(removal_percent)) {
      line = "1.2.3.4 " + hosts[rng() % hosts.size()];
      kept = false;
    } else if (kind < 45) {
      line = "";  // an empty line stays, with its own break
    } else if (kind < 47) {
      line = filler(rng, 60000 + rng() % 300000);
    } else {
      line = filler(rng, 1 + rng() % 120);
    }
    // A lone CR before an empty line's LF would read as one CR LF break.
    const char* brk = breaks[after_cr && line.empty() ? rng() % 2 * 2 : rng() % 3];
    after_cr = std::string_view(brk) == "\r";
    g.file += line;
    g.file += brk;
    if (kept) g.after_start += line + brk;
  }
  const std::string_view fb = first_break(g.file);
  for (const Text& h : hosts) g.after_start += loopback_line(h) + Text(fb) + Text(fb);
  return g;
}

TEST(LargeHostsWrite, BytesOnDiskMatchTheLineModel) {
  const auto& table = host_table();
  const std::vector<Text> hosts(table.begin(), table.begin() + 4);
  const std::vector<Text> own(table.begin(), table.end());
  const size_t sizes[] = {60 << 10, 64 << 10, 70 << 10, 250 << 10, 256 << 10, 270 << 10, 1 << 20, 3 << 20, 6 << 20};
  std::mt19937 rng(2024);
  TempFolder dir;
  const std::string path = dir.file("hosts");
  for (size_t size : sizes) {
    for (int round = 0; round < 3; ++round) {
      const Generated g = generate(rng, size, hosts);
      write_file_bytes(path, g.file);
      Bytes bytes;
      FileStamp stamp;
      ASSERT_TRUE(read_hosts_file(path, bytes, &stamp));
      HostsLineList list;
      list.load(bytes);
      list.remove_host_lines(hosts, own);
      for (const Text& h : hosts) {
        list.append(loopback_line(h));
        list.append("");
      }
      if (round % 2) {
        ASSERT_TRUE(write_whole_file(path, list.join_pieces()));
      } else {
        ASSERT_EQ(write_whole_file_if_unchanged(path, list.join_pieces(), stamp, bytes), WriteResult::written);
      }
      Bytes written;
      ASSERT_TRUE(read_hosts_file(path, written));
      if (written != g.after_start) {
        size_t at = 0;
        while (at < written.size() && at < g.after_start.size() && written[at] == g.after_start[at]) ++at;
        const size_t from = at < 40 ? 0 : at - 40;
        FAIL() << "size " << size << " round " << round << ": " << written.size() << " bytes written, "
               << g.after_start.size() << " expected; first difference at " << at << ":\n  written  "
               << ::testing::PrintToString(written.substr(from, 80)) << "\n  expected "
               << ::testing::PrintToString(g.after_start.substr(from, 80));
      }
    }
  }
  EXPECT_EQ(dir.entries(), "hosts");
}

// Start's edit then Exit's on the same large files, in memory, as the
// editor makes them: the removed lines are remembered by their anchors
// (many of them the same short text, or empty lines between), the own
// lines go, and what came out must be the file's bytes again.
TEST(LargeHostsRoundTrip, StartThenExitGivesBackEveryByte) {
  const auto& table = host_table();
  const std::vector<Text> hosts(table.begin(), table.begin() + 4);
  const std::vector<Text> own(table.begin(), table.end());
  std::mt19937 rng(2026);
  for (size_t size : {size_t{64} << 10, size_t{256} << 10, size_t{1} << 20, size_t{3} << 20}) {
    for (int round = 0; round < 2; ++round) {
      const Generated g = generate(rng, size, hosts);
      HostsLineList list;
      list.load(g.file);
      const std::vector<RememberedLine> taken = remember_removed(list, list.remove_host_lines(hosts, own));
      const size_t n = list.count();
      const Text unbroken_last = n > 0 && list.break_at(n - 1).empty() ? Text(list.at(n - 1)) : Text();
      for (const Text& h : hosts) {
        list.append(loopback_line(h));
        list.append("");
      }
      ASSERT_EQ(list.join(), g.after_start) << "size " << size << " round " << round;
      remove_own_lines(list, own);
      take_back_given_break(list, unbroken_last);
      put_back_lines(list, taken);
      const Bytes back = list.join();
      ASSERT_TRUE(back == g.file) << "size " << size << " round " << round << ": " << back.size()
                                  << " bytes back, " << g.file.size() << " in the file";
    }
  }
}

}  // namespace
