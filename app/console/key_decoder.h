// Turns the bytes a terminal sends into the keys the front end acts on.
// Escape sequences (arrows, function keys, PageUp, Alt+key, mouse reports,
// the terminal's own answers) are read whole and dropped, also when they
// arrive split over several reads, so that none of their bytes reads as a
// command: ESC [ 5 ~ (PageUp) must not press '5'.
#pragma once

#include <string>

class KeyDecoder {
 public:
  // The keys in `bytes` in order: printable ASCII as it is, '\n' for Enter
  // (CR or LF). Other control bytes and bytes of multi-byte characters are
  // dropped.
  std::string feed(const std::string& bytes);
  // No byte came for a while: an ESC still waiting for the rest of a
  // sequence was the Esc key alone (or a sequence cut short); forget it.
  void timeout();
  // True while a sequence has begun and not ended.
  bool pending() const { return state_ != State::ground; }

 private:
  enum class State {
    ground,
    escape,        // after ESC
    csi,           // ESC [ parameters and intermediates, up to a final byte
    mouse,         // ESC [ M and its three raw bytes
    ss3,           // ESC O and one final byte
    string,        // ESC ] / P / _ / ^ / X: up to BEL or ESC backslash
    string_escape  // an ESC inside a string
  };
  State state_ = State::ground;
  int count_ = 0;  // bytes taken in the current state
};
