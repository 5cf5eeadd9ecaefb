// Whole-file reads and writes that never leave a shortened file behind and
// never silently undo somebody else's edit.
//
// The companions of a file F, each at a fixed name beside it (natively
// ".F.tovrendi-*", on Windows "F.tovrendi-*"), and what each means:
//
//   (none) --write--> tmp --rename/ReplaceFileA--> F holds the new bytes
//                      |
//                      +-- killed here: tmp is a leftover; recovery (and
//                          the next write) removes it, F is untouched
//
//   natively, in place (hard links, bind mounts, metadata a new file
//   cannot get):
//   (none) --tmp, renamed--> old --F rewritten--> (old removed)
//                             |
//                             +-- killed here: old is the whole old file;
//                                 recovery writes it back into F (or makes
//                                 it F when F is gone) and removes it
//
//   Windows:
//   ReplaceFileA --> bak (F's old bytes) --checked, removed--> (none)
//                     |
//                     +-- killed here: bak with no F goes back to F; bak
//                         beside F is removed
//   a failed ReplaceFileA: a file that appeared at F meanwhile is moved to
//   new, bak goes back to F, and new's bytes are appended to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/text.h"

// What a file looked like when it was read: enough to tell, just before a
// write replaces it, whether it was changed since. `exists` false stands for
// "there was no file".
struct FileStamp {
  bool exists = false;
  uint64_t size = 0;
  int64_t mtime = 0;    // POSIX: nanoseconds since 1970; Windows: FILETIME ticks
  uint64_t volume = 0;  // POSIX: st_dev; Windows: volume serial number
  uint64_t index = 0;   // POSIX: st_ino; Windows: file index
  bool operator==(const FileStamp&) const = default;
};

// The whole file at `path` (opened sharing read and write on Windows; a
// symbolic link is followed) and, when `stamp` is given, its stamp taken
// from the same open file before reading, so a change during the read shows
// as a change later. False when it cannot be opened or read, is not a
// regular file, or holds more than `limit` bytes; `bytes` is then untouched
// and a missing file gives `stamp->exists` false.
bool read_whole_file(const Text& path, Bytes& bytes, FileStamp* stamp, size_t limit);

// Whether the file at `path` (opened as read_whole_file opens it) starts
// with exactly the pieces, whatever follows them; read in blocks, so a
// large file costs no copy of its own.
bool file_starts_with(const Text& path, const std::vector<std::string_view>& pieces);

// Makes the file at `path` hold exactly `bytes`. The bytes go to a temporary
// file beside the target (one fixed name per target, so a temporary file
// left by a killed write is replaced by the next one), which is flushed to
// disk and only then put in the file's place, so a reader sees either the
// old content or the new one and a failure at any point leaves the old file
// as it was (the temporary file is removed). An existing file keeps its
// security and attributes (Windows) or its mode, owner, extended attributes
// and ACL (POSIX); a symbolic link keeps pointing where it did and its target
// is replaced. POSIX: where the file cannot be replaced by a rename (a bind
// mount, another hard link, metadata that cannot be given to a new file), it
// is written in place, after a full copy of the old bytes was put beside it
// (see recover_interrupted_write). A missing file is created. An empty path
// gives false.
bool write_whole_file(const Text& path, std::string_view bytes);

// The same with the bytes given as pieces written one after the other, so a
// large file can be written from where its parts already are.
bool write_whole_file(const Text& path, const std::vector<std::string_view>& pieces);

enum class WriteResult {
  written,  // the file holds the pieces
  changed,  // the file was not what `expected` says: nothing was written
  failed,   // nothing was written (the old file is as it was)
};

// write_whole_file, made only if the file is still the one read: right
// before the replace, its stamp must equal `expected` (a missing file must
// still be missing) and its bytes `expected_bytes`. On `changed` the caller
// reads the file again and redoes its edit. A write by another program that
// lands on the old file between that check and the replace is looked for
// right after it and once more a moment later (natively once nobody holds
// the old file open for writing any more, 2 to 200 ms, or after 2 ms where
// the system will not say; 20 ms on Windows): lines appended to the old
// file are appended to the new one (the result stays `written`); any other
// change puts the old file's bytes back, if ours are still unchanged, and
// gives `changed`. A writer that holds the old file open longer than that,
// or rewrites the file in place while an in-place write runs, can still
// lose its bytes: no file system offers a compare-and-swap that would
// prevent it.
WriteResult write_whole_file_if_unchanged(const Text& path, const std::vector<std::string_view>& pieces,
                                          const FileStamp& expected, std::string_view expected_bytes);

// Cleans up after a write that was killed: removes a leftover temporary file
// and, when the full copy of an interrupted in-place write is still beside
// the file (POSIX), puts its bytes back (in place, keeping the file's
// identity) and removes it; on Windows, a file left only under ReplaceFileA's
// backup name goes back to its name. A kill after the new bytes were
// complete but before the copy was removed also gets the old bytes back.
// True when it put something back. Call it before reading the file at
// start-up (a second copy of the program must not: only the one that holds
// the file may).
bool recover_interrupted_write(const Text& path);

// For tests, natively: called with true as the in-place write takes its
// last look at the file's end before shortening it, and with false once the
// shortening ftruncate has returned. A line another program appends between
// the two, without a lock, is cut off: no system call can shorten a file
// only if nothing was appended, so this window can be made short but not
// closed. The test shows that every lost line fell inside it.
#if !defined(_WIN32)
void set_in_place_shrink_watch(void (*watch)(bool opens));
// For tests, natively: called with the old file's descriptor right after a
// checked write renamed the new file into place, before the late look at
// the old one, so a test can be the program that wrote to it meanwhile.
void set_after_rename_watch(void (*watch)(int old_fd));
#else
// For tests, on Windows: called with the backup's name right after
// ReplaceFileA put the new file in place, before the late look at the old
// one (now under that name), so a test can be the program that wrote to it.
void set_after_replace_watch(void (*watch)(const Text& backup));
#endif

// Compares bytes that arrive in blocks with `pieces` laid end to end, so a
// large file is checked against what it should hold without a second copy.
class PieceMatcher {
 public:
  explicit PieceMatcher(const std::vector<std::string_view>& pieces) : pieces_(pieces) {}
  // The next block; false once the bytes differ or run past the pieces.
  bool feed(std::string_view block);
  // True when every byte of the pieces has been matched.
  bool complete();

 private:
  const std::vector<std::string_view>& pieces_;
  size_t piece_ = 0;
  size_t in_piece_ = 0;
};

// Reads one block into (buffer, room): the bytes read, 0 at the end, or
// less than 0 on an error. The platform files give their own read call.
using ReadSome = std::function<long(char* buffer, size_t room)>;

// Reads through `read_some` to the end: the bytes in `data`, room made for
// `expected` (the size seen) and grown only for a file that grew since.
// False on an error or once more than `limit` bytes came.
bool read_to_end(Bytes& data, size_t expected, size_t limit, const ReadSome& read_some);

// Whether the bytes `read_some` gives up to the end are exactly `pieces`,
// read in blocks so a large file costs no second copy.
bool reads_exactly(const std::vector<std::string_view>& pieces, const ReadSome& read_some);
// The same for the bytes up to the pieces' length: what comes after them
// is not read.
bool reads_starting_with(const std::vector<std::string_view>& pieces, const ReadSome& read_some);

// Hands `pieces` to `write_all` in order, small ones gathered into larger
// runs; false as soon as `write_all` fails. The platform files use it.
bool write_gathered(const std::vector<std::string_view>& pieces,
                    const std::function<bool(std::string_view)>& write_all);
