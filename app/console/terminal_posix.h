// The terminal the native front end draws on: the window's frame, drawn
// again in place when it changes; one status line below it, rewritten in
// place; lines that scroll (boxes, messages); and the key mode of the input
// side. Texts come in GBK and leave as UTF-8 with LF line ends.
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
  // Columns of the output terminal; `fallback` when it is not one.
  int width(int fallback) const;

  // Keys arrive one by one and unechoed; Ctrl-C still raises SIGINT.
  void enter_key_mode();
  // The terminal as it was found (boxes read a line; the end restores it).
  void leave_key_mode();

  // The frame and the lines under it (the check's table): over the last
  // ones when nothing was printed since and the frame has as many lines,
  // else below what was printed. Off a terminal, printed.
  void print_frame(const std::vector<Text>& lines, const std::vector<Text>& under = {});
  // Only the lines under the frame, in place of the last ones, when the
  // frame is the last thing printed; false (nothing written) when it is not.
  bool replace_under_frame(const std::vector<Text>& under);
  // The terminal's size changed, so its lines were reflowed: the screen is
  // cleared and the next frame starts at the top.
  void reset_screen();
  // Printed above the status line, which is drawn again below them.
  void print_lines(const std::vector<Text>& lines);
  void print_text(const Text& text);
  // In place on a terminal, cut to its width; elsewhere kept for the final
  // line only.
  void show_status(const Text& status);
  // Takes the status line off the screen until the next show_status: a box
  // that reads a line would leave it behind when Enter is echoed.
  void hide_status();
  // The last status as a line of its own, then `closing` (one line each),
  // and the terminal as it was.
  void finish(const std::vector<Text>& closing = {});

 private:
  void write_all(const std::string& utf8);  // in the terminal's character set
  void erase_status_locked();
  void draw_status_locked();

  std::mutex mutex_;
  int in_fd_ = 0, out_fd_ = 1;
  bool in_tty_ = false, out_tty_ = false;
  bool saved_ = false, key_mode_ = false;
  termios original_{};
  Text status_;
  bool status_drawn_ = false;
  bool status_hidden_ = false;
  size_t frame_lines_ = 0;  // the frame's height while it is the last thing printed
  size_t under_lines_ = 0;  // and the lines under it
};

// As the terminal can show it (shown_text), CR LF and lone CR as LF, in
// UTF-8 (the bytes written are in the terminal's own set: to_terminal).
std::string terminal_text(const Text& gbk);

// Columns that UTF-8 text takes: two for East Asian wide characters, one
// for the rest (→ and · included, as terminals draw them).
int display_width(const std::string& utf8);
// The longest start of `utf8` that takes at most `columns`, cut only
// between characters.
std::string fit_columns(const std::string& utf8, int columns);
