// The files the program keeps beside a file it edits (the temporary file,
// the copy of an in-place write, the journal, the lock) are its own, or
// they are not touched. Someone else who may write in that folder (a shared
// or sticky folder, a container volume) could otherwise plant a link, a
// FIFO or a file of their own under one of those names before the program
// runs with its rights. POSIX: not a link, a regular file, owned by the
// program's user, writable by nobody else. Windows: no reparse point, not a
// folder, owned by the Administrators or the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"

enum class Companion {
  absent,   // nothing at the name
  ours,     // a file of ours
  refused,  // something else: left alone
};

// What stands at `path`, never following a link; `why` says what is wrong
// with a refused one.
Companion check_companion(const Text& path, Text* why = nullptr);

enum class CompanionRead {
  absent,
  read,      // `bytes` holds it
  damaged,   // ours, but it could not be read whole within `limit`
  refused,   // not ours (already told, see tell_companion_refusal)
};
// Reads a companion whole: never through a link, never waiting on a FIFO
// or a device (the open does not block), and only when it is ours.
CompanionRead read_companion(const Text& path, Bytes& bytes, size_t limit);

// True when nothing else stands at `path`, so the program may put a file of
// its own there (a refused name is told).
bool companion_name_free(const Text& path);

// Removes a companion of ours; true when it is gone or never was. A refused
// one stays (and is told).
bool remove_companion(const Text& path);

// Platform half of remove_companion: deletes the entry at `path`; true when
// it is gone (or already was).
bool delete_companion_entry(const Text& path);

// Who says that a name was left alone, and why: the program sets it at its
// start (the console front end prints a line). Nothing here prints; unset,
// a refusal is only what the call returned.
using CompanionRefusalListener = void (*)(const Text& path, const Text& why);
void set_companion_refusal_listener(CompanionRefusalListener listener);
// Tells the listener, if there is one, that `path` was left alone and why.
void tell_companion_refusal(const Text& path, const Text& why);

// A link at `path` may be followed: it is owned by the administrator or by
// the program's user (or `path` is no link). A link anyone else made could
// point the program's rights at any file.
bool link_may_be_followed(const Text& path);

// The folder of `path` keeps what is in it: nobody else may replace names
// in it (POSIX: not writable by others unless sticky). `why` says why not.
bool folder_keeps_companions(const Text& path, Text* why = nullptr);

// The folder that holds `path`, as the file system knows it (POSIX: device
// and inode; Windows: volume serial number and file index). Its files may
// be replaced by others with new identities each time, the folder not.
struct FolderIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FolderIdentity&) const = default;
};
bool folder_identity(const Text& path, FolderIdentity& id);

// The size of the file at `path` (following a link); false when there is none.
bool entry_size(const Text& path, uint64_t& size);

// Makes the companion at `path` hold `bytes`, whole or not at all: written
// under the fixed temporary name beside it, private to the program's user
// (POSIX: mode 0600, whatever the umask), flushed, then renamed into place.
// False when something not ours stands at either name.
bool write_companion(const Text& path, std::string_view bytes);
