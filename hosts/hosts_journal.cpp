#include "hosts/hosts_journal.h"

#include <cstdio>
#include <cstring>

#include "common/companion_file.h"
#include "common/file_io.h"
#include "hosts/hosts_files.h"

namespace {

constexpr std::string_view MAGIC = "tovrendi record 1\n";
const char* const DAMAGED_SUFFIX = ".damaged";

// A record holds the lines Start took out (at most the whole file) with
// their anchors, escaped: a few times the file's size is all it can need.
// Anything larger is no record of ours, and is judged by its size, unread.
uint64_t record_limit(const Text& hosts_path) {
  uint64_t size = 0;
  entry_size(hosts_path, size);
  return 8 * size + (1u << 20);
}

uint64_t checksum(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a: damage, not an adversary, is what it finds
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

Text hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  Text out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Text name_of(const Text& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == Text::npos ? path : path.substr(cut + 1);
}

Text header(uint64_t volume, uint64_t index, const Text& name, std::string_view payload) {
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, "for %llu %llu ", static_cast<unsigned long long>(volume),
                static_cast<unsigned long long>(index));
  char tail[96];
  std::snprintf(tail, sizeof tail, "\nlength %llu\nsum %016llx\n", static_cast<unsigned long long>(payload.size()),
                static_cast<unsigned long long>(checksum(payload)));
  return Text(MAGIC) + numbers + hex(name) + tail;
}

// Kept aside where a person can look at it; never read again as a record.
void set_aside(const Text& journal) {
  const Text aside = journal + DAMAGED_SUFFIX;
  if (!remove_companion(aside)) return;
  if (std::rename(journal.c_str(), aside.c_str()) != 0) remove_companion(journal);
}

}  // namespace

Bytes wrap_journal_record(std::string_view payload, uint64_t folder_volume, uint64_t folder_index,
                          const Text& hosts_name) {
  Bytes out = header(folder_volume, folder_index, hosts_name, payload);
  out.append(payload);
  return out;
}

bool unwrap_journal_record(std::string_view record, uint64_t folder_volume, uint64_t folder_index,
                           const Text& hosts_name, std::string_view& payload) {
  // The header is rebuilt from what the payload should be and compared
  // whole, so no field is parsed and none can be misread.
  const size_t sum_at = record.find("\nsum ");
  if (sum_at == std::string_view::npos) return false;
  const size_t sum_end = record.find('\n', sum_at + 1);
  if (sum_end == std::string_view::npos) return false;
  const std::string_view body = record.substr(sum_end + 1);
  if (record.substr(0, sum_end + 1) != header(folder_volume, folder_index, hosts_name, body)) return false;
  payload = body;
  return true;
}

bool write_hosts_journal(const Text& hosts_path, std::string_view encoded_state) {
  const Text journal = hosts_journal_path(hosts_path);
  FolderIdentity folder;
  if (!folder_identity(hosts_path, folder) || !companion_name_free(journal)) return false;
  const Bytes record = wrap_journal_record(encoded_state, folder.volume, folder.index, name_of(hosts_path));
  // A record the next run would refuse as too large is no record: the edit
  // that needs it is not made.
  if (record.size() > record_limit(hosts_path)) return false;
  return write_companion(journal, record);
}

namespace {

enum class RecordCheck { absent, good, refused, damaged };

// Reads and checks the record for `hosts_path`, changing nothing.
RecordCheck check_record(const Text& hosts_path, HostsState& state) {
  const Text journal = hosts_journal_path(hosts_path);
  Bytes record;
  switch (read_companion(journal, record, record_limit(hosts_path))) {
    case CompanionRead::absent: return RecordCheck::absent;
    case CompanionRead::read: break;
    case CompanionRead::refused: return RecordCheck::refused;
    case CompanionRead::damaged: return RecordCheck::damaged;
  }
  FolderIdentity folder;
  std::string_view payload;
  HostsState decoded;
  // Made for this file in this folder, whole, and a state we can read;
  // its path must name this file too.
  const bool good = folder_identity(hosts_path, folder) &&
                    unwrap_journal_record(record, folder.volume, folder.index, name_of(hosts_path), payload) &&
                    decode_hosts_state(payload, decoded) && name_of(decoded.hosts_path) == name_of(hosts_path);
  if (!good) return RecordCheck::damaged;
  state = std::move(decoded);
  return RecordCheck::good;
}

}  // namespace

JournalRead read_hosts_journal(const Text& hosts_path, HostsState& state) {
  switch (check_record(hosts_path, state)) {
    case RecordCheck::absent: return JournalRead::none;
    case RecordCheck::good: return JournalRead::read;
    case RecordCheck::refused: return JournalRead::lost;
    case RecordCheck::damaged:
      set_aside(hosts_journal_path(hosts_path));
      return JournalRead::lost;
  }
  return JournalRead::none;
}

bool peek_hosts_journal(const Text& hosts_path, HostsState& state) {
  return check_record(hosts_path, state) == RecordCheck::good;
}
