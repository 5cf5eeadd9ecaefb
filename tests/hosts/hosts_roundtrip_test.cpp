// The hosts promise through real files, against a plain model: for random
// files (every kind of line break, empty and blank lines, pins and comments
// naming the hosts, leftovers of an earlier run, GBK, UTF-8, NUL, with and
// without a last break), Start then Exit gives back the file byte for byte
// (leftovers aside), a user's edit made while serving stays, and a run that
// dies is put back the same way by the guard (its last state) or by the
// next start's repair (the journal).
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "app/provider_profiles.h"
#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_lines.h"
#include "hosts/hosts_memory.h"
#include "tests/common/temp_folder.h"

namespace {

const std::vector<Text> HANDLED(host_table().begin(), host_table().end());
const char* const RADIOS[] = {"ksyun", "wangsu", "baishan", "hicloud", "qcloud", "ali"};

// The model's reading of a file: each line's text and its own break.
struct Line {
  Bytes text, brk;
};
std::vector<Line> split(const Bytes& bytes) {
  std::vector<Line> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    Line l{bytes.substr(at, end - at), ""};
    if (end < bytes.size()) l.brk = bytes.compare(end, 2, "\r\n") == 0 ? "\r\n" : bytes.substr(end, 1);
    at = end + l.brk.size();
    out.push_back(l);
  }
  return out;
}

bool is_leftover(const Bytes& text) {
  for (const Text& h : HANDLED) {
    if (is_own_loopback_line(text, h)) return true;
  }
  return false;
}

// What Exit gives back: the file without the leftovers of an earlier run
// (each with the empty line written after it); an empty file reads as the
// default line.
Bytes model_exit(const Bytes& original) {
  if (original.empty()) return Bytes(DEFAULT_HOSTS_TEXT);
  Bytes out;
  bool after_leftover = false;
  for (const Line& l : split(original)) {
    const bool leftover = is_leftover(l.text);
    if (!leftover && !(after_leftover && l.text.empty())) out += l.text + l.brk;
    after_leftover = leftover;
  }
  return out;
}

// The file's first CR LF or LF.
Bytes first_break(const Bytes& bytes) {
  const size_t lf = bytes.find('\n');
  if (lf == Bytes::npos) return Bytes(NATIVE_LINE_BREAK);
  return lf > 0 && bytes[lf - 1] == '\r' ? "\r\n" : "\n";
}

// What Exit gives back when the user appended `edit` while it served: the
// same, with the last line ended by the file's break, then the edit.
Bytes model_exit_after_append(const Bytes& original, const Bytes& edit) {
  Bytes out = model_exit(original);
  const Bytes as_read = original.empty() ? Bytes(DEFAULT_HOSTS_TEXT) : original;
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += first_break(as_read);
  return out + edit;
}

Bytes random_file(std::mt19937& rng) {
  const Text& h = HANDLED[rng() % HANDLED.size()];
  const Bytes pool[] = {"127.0.0.1 localhost",
                        "::1     localhost ip6-localhost",
                        "1.2.3.4 " + h,
                        "5.6.7.8 " + h + " # my pinned node",
                        "# " + h + " was slow",
                        "9.9.9.9 x." + h,
                        "127.0.0.249 " + h,
                        "127.0.0.249 " + h + " \t",
                        "",
                        "",
                        "   ",
                        "\t",
                        "# \xB5\xD8\xD6\xB7 \xB3\xA4\xB6\xC8",
                        "# Steam \xE4\xB8\x8B\xE8\xBD\xBD",
                        Bytes("10.0.0.1 nul\0here", 17),
                        "\x1A ctrl-z",
                        "10.0.0.2 trailing  "};
  const char* const breaks[] = {"\r\n", "\n", "\r", "\r\r\n"};
  Bytes out;
  const int lines = static_cast<int>(rng() % 14);
  for (int i = 0; i < lines; ++i) {
    out += pool[rng() % std::size(pool)];
    if (i + 1 < lines || rng() % 2) out += breaks[rng() % std::size(breaks)];
  }
  return out;
}

class HostsRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("hosts");
    set_message_box_sink([this](const Text& t, const Text& title, unsigned) { boxes.push_back(title + ": " + t); });
  }
  void TearDown() override { set_message_box_sink(nullptr); }
  // A run starts in a process of its own: with an editor as its start builds it.
  void start() {
    HostsEditorSettings s;
    s.create_wait_ms = s.grant_wait_ms = s.write_wait_ms = 0;
    editor = std::make_unique<HostsEditor>(path, s);
    HostsEditorHooks hooks;
    hooks.redirected_hosts = [this] { return profile_by_radio(radio)->redirected_hosts; };
    hooks.handled_hosts = HANDLED;
    editor->set_hooks(std::move(hooks));
    editor->prepare(HOSTS_APPLY);
  }
  void exit() {
    editor->clear_lines();
    editor->prepare(HOSTS_CLEANUP);
  }
  // The process is gone: only the disk and (for the guard) the last state
  // it was told, which is what the journal holds.
  void die_and_be_repaired(bool by_guard) {
    // Without a journal (nothing taken out) the guard was still told that
    // the file holds the program's lines.
    HostsState told;
    told.hosts_path = path;
    told.dirty = true;
    if (hosts_file_exists(hosts_journal_path(path))) {
      ASSERT_EQ(read_hosts_journal(path, told), JournalRead::read);
    }
    // The guard's editor, or the next start's.
    HostsEditor repairer(path);
    if (by_guard) {
      repairer.repair(&told, HANDLED);
    } else {
      repairer.repair(nullptr, HANDLED);
    }
  }
  Bytes file() const { return read_file_bytes(path); }

  TempFolder dir;
  std::string path;
  const char* radio = "wangsu";
  std::vector<Text> boxes;
  std::unique_ptr<HostsEditor> editor;
};

enum class Ending { exit, guard, repair };


TEST_F(HostsRoundTrip, EveryEndingGivesBackTheModelsBytes) {
#ifdef _WIN32
  const int rounds = 25;  // every write is a few round trips to the wine server
#else
  const int rounds = 150;
#endif
  std::mt19937 rng(15);
  for (int round = 0; round < rounds; ++round) {
    const Bytes original = random_file(rng);
    radio = RADIOS[rng() % std::size(RADIOS)];
    const bool edit = rng() % 2;
    const Ending ending = static_cast<Ending>(rng() % 3);
    const Bytes user_line = Bytes("10.9.9.9 user.edit") + (rng() % 2 ? "\n" : "\r\n");
    write_file_bytes(path, original);
    start();
    ASSERT_EQ(boxes.size(), 1u) << "round " << round;
    ASSERT_EQ(boxes[0].rfind("done!: ", 0), 0u) << boxes[0];
    boxes.clear();
    if (edit) write_file_bytes(path, file() + user_line);
    if (ending == Ending::exit) {
      exit();
    } else {
      die_and_be_repaired(ending == Ending::guard);
    }
    const Bytes want = edit ? model_exit_after_append(original, user_line) : model_exit(original);
    ASSERT_EQ(file(), want) << "round " << round << " (" << radio << ", " << (edit ? "edited, " : "")
                            << (ending == Ending::exit ? "exit" : ending == Ending::guard ? "guard" : "repair")
                            << ")\n  original " << ::testing::PrintToString(original);
    ASSERT_EQ(dir.entries(), "hosts") << "round " << round;
    ASSERT_TRUE(boxes.empty()) << boxes[0];
  }
}

// A switch while serving is one write from A's state to B's: the file is
// then what Start with B would have made of the original, Exit gives the
// original back, and a kill with the switch in flight (the guard and the
// journal told, the file in A's state or already in B's) is repaired to the
// original byte for byte.
TEST_F(HostsRoundTrip, ASwitchIsStartWithTheOtherProviderAndAKillInItIsRepaired) {
#ifdef _WIN32
  const int rounds = 15;
#else
  const int rounds = 120;
#endif
  std::mt19937 rng(30);
  for (int round = 0; round < rounds; ++round) {
    // Leftovers of an earlier run are gone by Start (the start-up repair
    // takes them out), and with them the break they may have set.
    const Bytes original = model_exit(random_file(rng));
    const char* from = RADIOS[rng() % std::size(RADIOS)];
    const char* to = from;
    while (to == from) to = RADIOS[rng() % std::size(RADIOS)];
    const int ending = static_cast<int>(rng() % 3);  // 0 exit, 1 killed in A's state, 2 killed in B's
    const bool by_guard = rng() % 2;
    SCOPED_TRACE(::testing::Message() << "round " << round << " " << from << " -> " << to << ", ending " << ending
                                      << ", original " << ::testing::PrintToString(original));

    // What Start with the new provider makes of the original.
    TempFolder other;
    write_file_bytes(other.file("hosts"), original);
    HostsEditorSettings quick;
    quick.create_wait_ms = quick.grant_wait_ms = quick.write_wait_ms = 0;
    {
      HostsEditor fresh(other.file("hosts"), quick);
      HostsEditorHooks hooks;
      hooks.redirected_hosts = [to] { return profile_by_radio(to)->redirected_hosts; };
      hooks.handled_hosts = HANDLED;
      fresh.set_hooks(std::move(hooks));
      fresh.prepare(HOSTS_APPLY);
    }
    const Bytes want_b = read_file_bytes(other.file("hosts"));

    write_file_bytes(path, original);
    radio = from;
    start();
    boxes.clear();
    const Bytes in_a = file();
    Bytes in_b, journal_in_flight;
    editor->settings().before_read_back = [&](const Text&) {
      in_b = file();
      journal_in_flight = read_file_bytes(hosts_journal_path(path));
    };
    ASSERT_EQ(editor->switch_to(profile_by_radio(to)->redirected_hosts), HostsSwitch::switched);
    editor->settings().before_read_back = nullptr;
    ASSERT_EQ(file(), want_b);
    ASSERT_EQ(in_b, want_b);
    ASSERT_TRUE(boxes.empty()) << boxes[0];
    ASSERT_FALSE(journal_in_flight.empty());

    if (ending == 0) {
      radio = to;
      exit();
    } else {
      write_file_bytes(path, ending == 1 ? in_a : in_b);
      write_file_bytes(hosts_journal_path(path), journal_in_flight);
      die_and_be_repaired(by_guard);
    }
    ASSERT_EQ(file(), model_exit(original));
    ASSERT_EQ(dir.entries(), "hosts");
  }
}

}  // namespace
