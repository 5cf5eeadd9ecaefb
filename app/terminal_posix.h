// The terminal the native front end draws on: lines that scroll, one status
// line kept at the bottom and rewritten in place, and the key mode of the
// input side. Texts come in GBK and leave as UTF-8 with LF line ends.
#pragma once

#include <termios.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"

class ConsoleTerminal {
 public:
  // Looks at the two descriptors; changes nothing yet.
  void open(int in_fd, int out_fd);
  bool input_is_tty() const { return in_tty_; }
  bool output_is_tty() const { return out_tty_; }

  // Keys arrive one by one and unechoed; Ctrl-C still raises SIGINT.
  void enter_key_mode();
  // The terminal as it was found (boxes read a line; the end restores it).
  void leave_key_mode();

  // Printed above the status line, which is drawn again below them.
  void print_lines(const std::vector<Text>& lines);
  void print_text(const Text& text);
  // In place on a terminal; elsewhere kept for the final line only.
  void show_status(const Text& status);
  // The last status as a line of its own, and the terminal as it was.
  void finish();

 private:
  void write_all(const std::string& bytes);
  void erase_status_locked();
  void draw_status_locked();

  std::mutex mutex_;
  int in_fd_ = 0, out_fd_ = 1;
  bool in_tty_ = false, out_tty_ = false;
  bool saved_ = false, key_mode_ = false;
  termios original_{};
  Text status_;
  bool status_drawn_ = false;
};

// CR LF and lone CR become LF; then GBK becomes UTF-8.
std::string terminal_text(const Text& gbk);
