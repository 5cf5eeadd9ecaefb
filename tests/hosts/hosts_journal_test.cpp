// The record of the last run must never lie: whatever stands at its name
// that is not a whole record made for this file is set aside and said, and
// what it claims is never put into the file.
#include "hosts/hosts_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/provider_profiles.h"
#include "common/companion_file.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "tests/common/temp_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Counts from 1: H(1) is host_table()[0] and H(4) is entry 3. H(0) would wrap to a huge index, so
// callers pass 1 or more.
const Text& H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }
std::vector<Text> all_hosts() { return std::vector<Text>(host_table().begin(), host_table().end()); }

// With no separator in the path, find_last_of gives npos, npos + 1 wraps to 0, and the whole
// string is the name.
Text name_of(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

// The folder's entries as TempFolder::entries() gives them: sorted, blank-separated.
Text entries(std::vector<Text> names) {
  std::sort(names.begin(), names.end());
  Text out;
  for (const Text& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Remembers one line, a pin of H(4) after the first "a", that the fixture's hosts file does not
// hold. If a refused record were applied after all, that line would turn up in the file and break
// the byte comparison.
HostsState pinned_state(const std::string& hosts) {
  HostsState s;
  s.hosts_path = hosts;
  s.dirty = true;
  s.remembered = {{"a", 1, "1.1.1.1 " + H(4)}};
  return s;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts = dir.file("hosts");
    journal = hosts_journal_path(hosts);
    write_file_bytes(hosts, "a\r\nb\r\n");
  }
  Bytes good_record() const {
    FolderIdentity f;
    EXPECT_TRUE(folder_identity(hosts, f));
    return wrap_journal_record(encode_hosts_state(pinned_state(hosts)), f.volume, f.index, name_of(hosts));
  }
  TempFolder dir;
  std::string hosts, journal;
};

TEST_F(Journal, AWholeRecordForThisFileIsReadBack) {
  ASSERT_TRUE(write_hosts_journal(hosts, encode_hosts_state(pinned_state(hosts))));
  HostsState s;
  EXPECT_EQ(read_hosts_journal(hosts, s), JournalRead::read);
  EXPECT_EQ(s, pinned_state(hosts));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "whatever the umask";
#endif
}

TEST_F(Journal, NoRecordIsNoLoss) {
  HostsState s;
  EXPECT_EQ(read_hosts_journal(hosts, s), JournalRead::none);
  // Nor does the repair that reads it tell one.
  HostsEditor repairer(hosts);
  EXPECT_EQ(repairer.repair(nullptr, all_hosts()), HostsRepair::clean);
  EXPECT_FALSE(repairer.record_lost());
}

struct DamageCase {
  const char* name;
  // Puts the damaged record at `journal`, given a good record for this file.
  std::function<void(const std::string& journal, const Bytes& good, const std::string& hosts)> make;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface rather than TestWithParam, because Journal already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class DamagedJournal : public Journal, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedJournal, IsSetAsideSaidAndNeverApplied) {
  GetParam().make(journal, good_record(), hosts);
  HostsState s;
  EXPECT_EQ(read_hosts_journal(hosts, s), JournalRead::lost);
  EXPECT_EQ(dir.entries(), entries({name_of(hosts), name_of(journal) + ".damaged"}));

  // The repair takes out what is surely ours, puts back nothing the
  // record claims, and tells of the loss.
  write_file_bytes(journal + ".damaged", "");  // the set-aside one is never read again
  GetParam().make(journal, good_record(), hosts);
  write_file_bytes(hosts, "a\r\nb\r\n127.0.0.249 " + H(1) + "\r\n\r\n");
  HostsEditor repairer(hosts);
  EXPECT_EQ(repairer.repair(nullptr, all_hosts()), HostsRepair::repaired);
  EXPECT_EQ(read_file_bytes(hosts), "a\r\nb\r\n");
  EXPECT_TRUE(repairer.record_lost());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedJournal,
    ::testing::Values(
        DamageCase{"Empty", [](const std::string& j, const Bytes&, const std::string&) { write_file_bytes(j, ""); }},
        DamageCase{"Truncated",
                   [](const std::string& j, const Bytes& good, const std::string&) {
                     write_file_bytes(j, good.substr(0, good.size() - 6));
                   }},
        DamageCase{"Garbage",
                   [](const std::string& j, const Bytes&, const std::string&) {
                     write_file_bytes(j, "\x13\x37 not a record at all\n6.6.6.6 bank.example.com\n");
                   }},
        DamageCase{"AByteChangedInThePayload",
                   [](const std::string& j, const Bytes& good, const std::string&) {
                     Bytes bad = good;
                     bad[bad.size() - 8] ^= 0x20;
                     write_file_bytes(j, bad);
                   }},
        DamageCase{"TheOldUncheckedForm",
                   [](const std::string& j, const Bytes&, const std::string& hosts) {
                     write_file_bytes(j, encode_hosts_state(pinned_state(hosts)));
                   }},
        DamageCase{"MadeForAFileOfAnotherName",
                   [](const std::string& j, const Bytes&, const std::string& hosts) {
                     FolderIdentity f;
                     folder_identity(hosts, f);
                     write_file_bytes(j, wrap_journal_record(encode_hosts_state(pinned_state(hosts)), f.volume,
                                                             f.index, "other-hosts"));
                   }},
        DamageCase{"CopiedFromAnotherFolder",
                   [](const std::string& j, const Bytes&, const std::string&) {
                     TempFolder other;
                     const std::string there = other.file("hosts");
                     write_file_bytes(there, "a\r\nb\r\n");
                     ASSERT_TRUE(write_hosts_journal(there, encode_hosts_state(pinned_state(there))));
                     write_file_bytes(j, read_file_bytes(hosts_journal_path(there)));
                   }},
        DamageCase{"FarLargerThanTheHostsFile",
                   [](const std::string& j, const Bytes& good, const std::string&) {
                     // Judged by its size: never read into memory.
                     write_file_bytes(j, good + Bytes(2u << 20, '#'));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
TEST_F(Journal, AHugeRecordIsRefusedUnreadAndAFolderIsLeftAlone) {
  // A 300 MiB sparse file costs no disk; reading it whole would cost memory.
  {
    write_file_bytes(journal, "x");
    ASSERT_EQ(::truncate(journal.c_str(), 300ll << 20), 0);
  }
  HostsState s;
  EXPECT_EQ(read_hosts_journal(hosts, s), JournalRead::lost);
  EXPECT_EQ(dir.entries(), entries({name_of(hosts), name_of(journal) + ".damaged"}));

  ASSERT_EQ(::unlink((journal + ".damaged").c_str()), 0);
  ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);
  EXPECT_EQ(read_hosts_journal(hosts, s), JournalRead::lost);
  EXPECT_EQ(dir.entries(), entries({name_of(hosts), name_of(journal)})) << "not ours to move";
  ::rmdir(journal.c_str());
}
#endif

}  // namespace
