// The text rules every subsystem shares. Text is 8-bit ANSI (GBK) bytes;
// positions are 1-based and count bytes. A byte of 0x80 or above starts a
// two-byte character when the byte after it is 0x40 or above (GBK has no
// lower second byte, so CR and LF always stand for themselves): searches
// never match at a second byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The system's own texts hold no NUL byte (bytes_to_text cuts at the
// first); a line of a file the program edits is Text too, and keeps any NUL
// it has.
using Text = std::string;
using Bytes = std::string;  // raw bytes, NUL allowed

// Position of the first occurrence of `needle` at or after `start`, or -1.
// `start` is taken as a character boundary; below 1 counts as 1. An empty
// needle is never found: "contains nothing" must not match every line.
int text_find(std::string_view text, std::string_view needle, int start = 1);
bool text_contains(std::string_view text, std::string_view needle);

// Every occurrence, left to right, one pass, no overlaps; the inserted text
// is not searched again. An empty `from` leaves the text as it is.
Text text_replace(std::string_view text, std::string_view from, std::string_view to);

// Middle part: a start outside the text or a count of zero or less gives "";
// a count running past the end stops there.
Text text_mid(std::string_view text, int start, int count);

// Pieces between CR LF separators: adjacent separators give an empty piece,
// a CR LF at the very end gives no final piece, "" gives no pieces.
std::vector<Text> text_split_crlf(std::string_view text);

// Bytes up to, not including, the first NUL.
Text bytes_to_text(std::string_view bytes);
// Text becomes its own bytes, with no terminating NUL.
inline Bytes text_to_bytes(std::string_view text) { return Bytes(text); }

// ASCII classes, whatever the locale: protocol text (HTTP, host names) is
// ASCII, and <cctype> would follow the terminal's locale the console sets.
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_xdigit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal but for the case of ASCII letters (header names, schemes).
bool ascii_iequals(std::string_view a, std::string_view b);
// Without the blanks (spaces, tabs) at either end, as HTTP trims a field.
std::string_view trim_blanks(std::string_view s);
// Signed decimal ASCII digits without leading zeros.
Text int_to_text(int64_t value);

// True when `pos` (0-based) in `text` is a character boundary, given that
// `origin` (0-based, <= pos) is one. The position after any byte below 0x80
// is a boundary (that byte is a whole character or a second byte), so only
// the run of high bytes right before `pos` and the byte at `pos` decide.
// The end of the text is a boundary.
bool is_char_boundary(std::string_view text, size_t origin, size_t pos);
