// The record of the run beside the hosts file (the journal): what Start
// took out and Exit must put back, for the start-up repair after a power
// cut or after the program and its guard were both killed. It must never
// lie: each record names the folder and the file it was made for, its
// length and a checksum, and it is bounded by the hosts file's size. A
// record that fails a check is set aside under the suffix ".damaged", never
// applied, and the loss is told (JournalRead::lost, which the editor's
// repair keeps as record_lost).
#pragma once

#include <string_view>

#include "common/text.h"
#include "hosts/hosts_state.h"

// Writes `state` (encoded) as the record for the hosts file at `hosts_path`.
bool write_hosts_journal(const Text& hosts_path, std::string_view encoded_state);

enum class JournalRead { none, read, lost };
// The record for `hosts_path`: `read` fills `state`; `lost` when something
// stood at the record's name that could not be trusted (then it is set
// aside if it was ours, or left alone if not).
JournalRead read_hosts_journal(const Text& hosts_path, HostsState& state);

// The record for `hosts_path` as it stands, for a reader beside the editor
// (the provider check, on a thread of its own): true with `state` filled
// when a good record is there. It changes nothing, not even a bad record.
bool peek_hosts_journal(const Text& hosts_path, HostsState& state);

inline constexpr const char* RECORD_LOST_TEXT =
    "could not read the record of the last run; lines it held may be missing";

// The envelope alone (tests): wraps and checks a record for the file named
// `hosts_name` in the folder `folder`; `limit` bounds the whole record.
Bytes wrap_journal_record(std::string_view payload, uint64_t folder_volume, uint64_t folder_index,
                          const Text& hosts_name);
bool unwrap_journal_record(std::string_view record, uint64_t folder_volume, uint64_t folder_index,
                           const Text& hosts_name, std::string_view& payload);
