#include "app/console/key_decoder.h"

namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';
// A string (an OSC answer) longer than this is not one a terminal sends:
// start afresh rather than swallow every key after it.
constexpr int MAX_STRING = 256;

}  // namespace

std::string KeyDecoder::feed(const std::string& bytes) {
  std::string keys;
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::ground:
        if (ch == ESC) {
          state_ = State::escape;
        } else if (ch == '\r' || ch == '\n') {
          keys += '\n';
        } else if (c >= 0x20 && c < 0x7F) {
          keys += ch;
        }
        break;
      case State::escape:
        count_ = 0;
        if (ch == '[') {
          state_ = State::csi;
        } else if (ch == 'O') {
          state_ = State::ss3;
        } else if (ch == ']' || ch == 'P' || ch == '_' || ch == '^' || ch == 'X') {
          state_ = State::string;
        } else if (ch == ESC) {
          state_ = State::escape;  // Esc pressed twice: the second may start a sequence
        } else {
          state_ = State::ground;  // Alt+key: dropped with its key
        }
        break;
      case State::csi:
        if (count_ == 0 && ch == 'M') {
          state_ = State::mouse;  // X10 mouse report: three raw bytes follow
        } else if (count_ == 0 && ch == '[') {
          state_ = State::ss3;  // the Linux console's F1-F5: ESC [ [ A..E
        } else if (c >= 0x40 && c <= 0x7E) {
          state_ = State::ground;  // the final byte
        } else if (c < 0x20 || c > 0x7E) {
          state_ = ch == ESC ? State::escape : State::ground;  // not a sequence after all
        } else {
          // Parameters: digits and ';' that must not pick providers, however
          // many. Any letter ends the sequence.
          ++count_;
        }
        break;
      case State::mouse:
        if (++count_ == 3) state_ = State::ground;
        break;
      case State::ss3:
        state_ = State::ground;  // F1-F4, keypad keys
        break;
      case State::string:
        if (ch == BEL || ++count_ > MAX_STRING) {
          state_ = State::ground;
        } else if (ch == ESC) {
          state_ = State::string_escape;
        }
        break;
      case State::string_escape:
        // ESC \ ends the string; any other byte ends it too and is taken as
        // the byte after a fresh ESC.
        state_ = State::ground;
        if (ch != '\\') keys += feed(std::string(1, ESC) + ch);
        break;
    }
  }
  return keys;
}

void KeyDecoder::timeout() {
  // A sequence that has begun its body keeps going: the rest is in flight.
  if (state_ == State::escape) state_ = State::ground;
}
