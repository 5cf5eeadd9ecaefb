#include "common/file_io.h"

#include <algorithm>
#include <string>

#include "common/careful_write.h"

bool starts_with(std::string_view bytes, const Pieces& pieces) {
  size_t at = 0;
  for (std::string_view p : pieces) {
    if (bytes.size() - at < p.size() || bytes.compare(at, p.size(), p) != 0) return false;
    at += p.size();
  }
  return true;
}

LateOutcome put_theirs_back(Bytes& theirs, const FileStamp& ours) {
  LateOutcome out;
  out.result = WriteResult::changed;
  out.put_theirs_back = true;
  out.theirs.swap(theirs);
  out.ours = ours;
  return out;
}

LateOutcome carry_over_late_writes(OldFile& old, const Expectation& e, const FileStamp& ours) {
  LateOutcome out;
  FileStamp seen = e.stamp;
  Bytes seen_bytes;  // the old file's bytes at the last look that found an append
  size_t expected_size = 0;
  for (std::string_view p : *e.bytes) expected_size += p.size();
  for (int look = 0; look < 2; ++look) {
    if (look > 0) old.pause();
    FileStamp now;
    if (!old.stamp(now)) continue;
    Bytes theirs;
    if (!old.read(theirs, now.size)) {
      out.result = WriteResult::changed;
      return out;
    }
    const bool same_bytes = seen_bytes.empty() ? theirs.size() == expected_size && starts_with(theirs, *e.bytes)
                                               : theirs == seen_bytes;
    if (now.size == seen.size && now.mtime == seen.mtime && same_bytes) continue;
    if (classify_late_write(theirs, seen.size, seen_bytes, *e.bytes) == LateWrite::appended &&
        old.append_to_new(std::string_view(theirs).substr(static_cast<size_t>(seen.size)))) {
      seen = now;
      seen_bytes.swap(theirs);
      continue;
    }
    return put_theirs_back(theirs, ours);
  }
  return out;
}

LateWrite classify_late_write(std::string_view theirs, uint64_t seen_size, std::string_view seen_bytes,
                              const Pieces& expected) {
  if (theirs.size() <= seen_size) return LateWrite::other;
  const bool grew = seen_bytes.empty() ? starts_with(theirs, expected) : starts_with(theirs, Pieces{seen_bytes});
  return grew ? LateWrite::appended : LateWrite::other;
}

bool PieceMatcher::feed(std::string_view block) {
  size_t at = 0;
  while (at < block.size()) {
    while (piece_ < pieces_.size() && in_piece_ == pieces_[piece_].size()) {
      ++piece_;
      in_piece_ = 0;
    }
    if (piece_ == pieces_.size()) return false;  // the bytes are longer
    const size_t take = std::min(block.size() - at, pieces_[piece_].size() - in_piece_);
    if (block.compare(at, take, pieces_[piece_].substr(in_piece_, take)) != 0) return false;
    at += take;
    in_piece_ += take;
  }
  return true;
}

bool PieceMatcher::complete() {
  for (; piece_ < pieces_.size(); ++piece_, in_piece_ = 0) {
    if (in_piece_ != pieces_[piece_].size()) return false;  // the bytes are shorter
  }
  return true;
}

bool read_to_end(Bytes& data, size_t expected, size_t limit, const ReadSome& read_some) {
  data.resize(expected + 1);
  size_t got = 0;
  for (;;) {
    // One byte of room beyond the size seen: the end shows as a read of 0,
    // and only a file that grew since makes the buffer grow.
    if (got == data.size()) data.resize(got + 4096);
    const long n = read_some(data.data() + got, data.size() - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > limit) return false;
  }
  data.resize(got);
  return true;
}

bool reads_starting_with(const std::vector<std::string_view>& pieces, const ReadSome& read_some) {
  size_t left = 0;
  for (std::string_view p : pieces) left += p.size();
  char block[65536];
  PieceMatcher match(pieces);
  while (left > 0) {
    const long n = read_some(block, std::min(sizeof block, left));
    if (n <= 0) return false;  // an error, or a file shorter than the pieces
    if (!match.feed(std::string_view(block, static_cast<size_t>(n)))) return false;
    left -= static_cast<size_t>(n);
  }
  return match.complete();
}

bool reads_exactly(const std::vector<std::string_view>& pieces, const ReadSome& read_some) {
  // The pieces, and then the end: one byte more is one too many.
  char more;
  return reads_starting_with(pieces, read_some) && read_some(&more, 1) == 0;
}

bool write_gathered(const std::vector<std::string_view>& pieces,
                    const std::function<bool(std::string_view)>& write_all) {
  // Small pieces go out through one buffer, so a file of many short runs
  // still takes few large writes; large pieces go out where they lie.
  constexpr size_t BUFFER = 1 << 18;
  std::string buf;
  buf.reserve(BUFFER);
  for (std::string_view piece : pieces) {
    const bool large = piece.size() >= BUFFER / 4;
    // Whatever waits in the buffer stood before this piece, so it goes
    // first: a large piece never overtakes the small ones ahead of it.
    if (!buf.empty() && (large || buf.size() + piece.size() > BUFFER)) {
      if (!write_all(buf)) return false;
      buf.clear();
    }
    if (large) {
      if (!write_all(piece)) return false;
    } else {
      buf.append(piece);
    }
  }
  return buf.empty() || write_all(buf);
}

bool write_whole_file(const Text& path, std::string_view bytes) {
  return write_whole_file(path, std::vector<std::string_view>{bytes});
}
