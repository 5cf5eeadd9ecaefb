// What both platform halves of the careful write (file_io_posix.cpp,
// file_io_win32.cpp) share: the expectation a write is made under and the
// decision about a write that landed on the old file after our check.
// Internal to common/.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/file_io.h"

using Pieces = std::vector<std::string_view>;

// What the file must still be for a write to be made over it.
struct Expectation {
  FileStamp stamp;
  const Pieces* bytes;
};

// Whether `bytes` begins with exactly the pieces.
bool starts_with(std::string_view bytes, const Pieces& pieces);

// What a late look at the old file found, once it had changed since the
// last look: lines appended to what was seen (what `echo >>` does) are
// carried over to the new file; anything else means the other program's
// bytes go back in place of ours.
enum class LateWrite { appended, other };
// `theirs`: the old file now; `seen_size`/`seen_bytes`: what the last look
// found (`seen_bytes` empty at the first look, when `expected` holds it).
LateWrite classify_late_write(std::string_view theirs, uint64_t seen_size, std::string_view seen_bytes,
                              const Pieces& expected);

// What the check after the replace asks of the caller.
struct LateOutcome {
  WriteResult result = WriteResult::written;
  // Another program changed the old file: its bytes (`theirs`) go back in
  // place of ours, but only while ours (`ours`) are still unchanged.
  bool put_theirs_back = false;
  Bytes theirs;
  FileStamp ours;
};
// The outcome that asks for `theirs` (taken) to go back over `ours`.
LateOutcome put_theirs_back(Bytes& theirs, const FileStamp& ours);

// The old file right after the replace put the new one in its place, as
// the late look reaches it: natively the descriptor of the file the rename
// replaced, on Windows the backup ReplaceFileA left under its own name.
class OldFile {
 public:
  virtual bool stamp(FileStamp& now) = 0;
  // Its bytes from the first, `size` being what its stamp said.
  virtual bool read(Bytes& bytes, uint64_t size) = 0;
  // Appends `tail` to the new file at the path, flushed.
  virtual bool append_to_new(std::string_view tail) = 0;
  // What a writer that opened the old file just before the replace is given
  // to finish before the second look.
  virtual void pause() = 0;

 protected:
  ~OldFile() = default;
};

// The check after the replace: did anything write to the old file between
// the check and the replace? Lines appended to it (what `echo >>` does) are
// appended to the new file now, as if they had come a moment later; a
// writer that opened it just before the replace gets a moment to finish,
// and a second look carries its lines over too. Any other change is the
// caller's to undo (`ours`: the new file's stamp).
//
// A change is a new size, a new modification time or new bytes. Not its
// volume or index: it is the same file, and on Windows FAT derives a file's
// index from its folder entry, which the rename to the backup name moves.
// The bytes are always read: a program may put the time back after it
// wrote (or write within the clock's step), and only they show it.
LateOutcome carry_over_late_writes(OldFile& old, const Expectation& e, const FileStamp& ours);

// One replace (`replace_once`, a platform's), then, when it found that
// another program changed the old file, that program's bytes go back in
// place of ours, if nobody changed ours yet, and the caller redoes its edit
// on them. The put-back is itself such a replace.
template <class Target, class ReplaceOnce>
WriteResult replace_giving_theirs_back(const Target& target, const Pieces& pieces, const Expectation* expect,
                                       ReplaceOnce replace_once) {
  LateOutcome out = replace_once(target, pieces, expect);
  if (out.put_theirs_back) {
    const Expectation still_ours{out.ours, &pieces};
    replace_giving_theirs_back(target, Pieces{out.theirs}, &still_ours, replace_once);
  }
  return out.result;
}
