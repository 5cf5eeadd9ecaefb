// The edge between the program's GBK texts and a UTF-8 terminal.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

// GBK (read as GB18030, its superset) to UTF-8; a byte that starts no valid
// character becomes '?', so a stray byte never stops the output.
std::string gbk_to_utf8(std::string_view gbk);
