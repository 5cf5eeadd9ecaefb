/*
 * Keeps scrolling lines and one status line apart on a shared terminal. Printing erases the
 * status, writes the lines and draws the status again, all under one mutex, so threads can't mix
 * their output. open comes first, since it sets the descriptors and saves the settings that
 * leave_key_mode restores.
 */
#include "app/terminal_posix.h"

#include <unistd.h>

#include <cerrno>

#include "app/console_charset_posix.h"

std::string terminal_text(const Text& gbk) {
  Text lf;
  lf.reserve(gbk.size());
  for (size_t i = 0; i < gbk.size(); ++i) {
    // "a\r\nb\rc" becomes "a\nb\nc". Searching by byte is sound because the second byte of a GBK
    // character is never below 0x40.
    if (gbk[i] == '\r') {
      lf += '\n';
      if (i + 1 < gbk.size() && gbk[i + 1] == '\n') ++i;
    } else {
      lf += gbk[i];
    }
  }
  return gbk_to_utf8(lf);
}

void ConsoleTerminal::open(int in_fd, int out_fd) {
  in_fd_ = in_fd;
  out_fd_ = out_fd;
  in_tty_ = ::isatty(in_fd) == 1;
  out_tty_ = ::isatty(out_fd) == 1;
  saved_ = in_tty_ && ::tcgetattr(in_fd, &original_) == 0;
}

void ConsoleTerminal::enter_key_mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without saved settings there would be nothing to restore, so the mode stays as it is.
  if (!saved_ || key_mode_) return;
  termios keys = original_;
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // A read blocks until one byte is there, with no timeout.
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(in_fd_, TCSANOW, &keys) == 0) key_mode_ = true;
}

void ConsoleTerminal::leave_key_mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key_mode_) return;
  ::tcsetattr(in_fd_, TCSANOW, &original_);
  key_mode_ = false;
}

void ConsoleTerminal::write_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(out_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or hung-up terminal: the program goes on
    done += static_cast<size_t>(n);
  }
}

// The caller holds mutex_, here and in draw_status_locked.
void ConsoleTerminal::erase_status_locked() {
  if (!status_drawn_) return;
  write_all("\r\033[K");
  status_drawn_ = false;
}

void ConsoleTerminal::draw_status_locked() {
  // Off a terminal status_drawn_ stays false, so erasing writes nothing either and redirected
  // output gets no escape sequences.
  if (!out_tty_ || status_.empty()) return;
  write_all("\r\033[K" + terminal_text(status_));
  status_drawn_ = true;
}

void ConsoleTerminal::print_lines(const std::vector<Text>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_status_locked();
  std::string out;
  for (const Text& l : lines) out += terminal_text(l) + "\n";
  write_all(out);
  draw_status_locked();
}

void ConsoleTerminal::print_text(const Text& text) { print_lines({text}); }

void ConsoleTerminal::show_status(const Text& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  draw_status_locked();
}

void ConsoleTerminal::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    erase_status_locked();
    if (!status_.empty()) write_all(terminal_text(status_) + "\n");
  }
  // Outside the block above because leave_key_mode locks mutex_ itself, and a std::mutex can't be
  // locked twice by one thread.
  leave_key_mode();
}
