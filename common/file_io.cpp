#include "common/file_io.h"

#include <string>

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
