// Whole-file writes that never leave a shortened file behind.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/text.h"

// Makes the file at `path` hold exactly `bytes`. The bytes go to a temporary
// file in the same folder, which is flushed to disk and only then put in the
// file's place, so a reader sees either the old content or the new one and a
// failure at any point leaves the old file as it was (the temporary file is
// removed). An existing file keeps its security and attributes (Windows) or
// its mode and owner (POSIX); a symbolic link keeps pointing where it did and
// its target is replaced. A missing file is created. An empty path gives false.
bool write_whole_file(const Text& path, std::string_view bytes);

// The same with the bytes given as pieces written one after the other, so a
// large file can be written from where its parts already are.
bool write_whole_file(const Text& path, const std::vector<std::string_view>& pieces);

// Hands `pieces` to `write_all` in order, small ones gathered into larger
// runs; false as soon as `write_all` fails. The platform files use it.
bool write_gathered(const std::vector<std::string_view>& pieces,
                    const std::function<bool(std::string_view)>& write_all);
