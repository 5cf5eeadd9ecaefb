// The edge between the program's GBK texts and the terminal, whose
// character set the locale names (nl_langinfo(CODESET)): UTF-8 and GB18030
// show the Chinese texts as they are; a set that cannot show them (C,
// POSIX) gets the providers' pinyin names and English words instead.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

// GBK (read as GB18030, its superset) to UTF-8; a byte that starts no valid
// character becomes '?', so a stray byte never stops the output.
std::string gbk_to_utf8(std::string_view gbk);

// UTF-8 to `codeset`; a character the set lacks becomes '?'.
std::string utf8_to(const std::string& codeset, std::string_view utf8);

// Whether text in `codeset` can show the program's Chinese texts.
bool codeset_shows_chinese(const std::string& codeset);

// The terminal's character set for everything the front end writes; UTF-8
// until a front end selects its locale's.
void select_terminal_codeset(const std::string& codeset);
const std::string& terminal_codeset();
bool terminal_shows_chinese();

// Whether the language the environment asks for is Chinese: the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty begins with "zh".
bool locale_names_chinese(const char* lc_all, const char* lc_messages, const char* lang);
// That, from this process's environment, on a terminal that shows Chinese:
// the texts that come in two languages (--help, the settings line) pick by it.
bool terminal_speaks_chinese();

// The text as the terminal can show it: as it is where Chinese shows,
// else in ASCII (pinyin names, English words, '?' for anything unknown).
Text shown_text(const Text& gbk);
// The ASCII form alone, whatever the terminal.
Text ascii_text(const Text& gbk);

// UTF-8 as the terminal's bytes.
std::string to_terminal(std::string_view utf8);
