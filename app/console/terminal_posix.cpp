#include "app/console/terminal_posix.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "app/console/console_charset_posix.h"

std::string terminal_text(const Text& gbk) {
  const Text shown = shown_text(gbk);
  Text lf;
  lf.reserve(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    // CR LF yields one LF because its LF is skipped, and a lone CR also yields one: "a\r\nb\rc"
    // becomes "a\nb\nc".
    if (shown[i] == '\r') {
      lf += '\n';
      if (i + 1 < shown.size() && shown[i + 1] == '\n') ++i;
    } else {
      lf += shown[i];
    }
  }
  return gbk_to_utf8(lf);
}

namespace {

bool wide(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// The length of the UTF-8 character at `i` and its code point.
size_t next_char(const std::string& s, size_t i, uint32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A character cut off by the end of the string is shortened to the bytes left, so nothing is
  // read past the end and n stays at least 1, which keeps the callers' loops moving.
  if (i + n > s.size()) n = s.size() - i;
  // The shift leaves the lead byte's payload bits. For E4 B8 AD, n is 3 and the mask 0x0F, giving
  // 0x4, then 0x138, then 0x4E2D, which is wide.
  cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

}  // namespace

int display_width(const std::string& utf8) {
  int columns = 0;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    i += next_char(utf8, i, cp);
    columns += wide(cp) ? 2 : 1;
  }
  return columns;
}

std::string fit_columns(const std::string& utf8, int columns) {
  int used = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp = 0;
    const size_t n = next_char(utf8, i, cp);
    const int w = wide(cp) ? 2 : 1;
    // A wide character that would straddle the limit is left out whole: a wide one after "a" with
    // columns 2 would need 3, so only "a" is returned.
    if (used + w > columns) break;
    used += w;
    i += n;
  }
  return utf8.substr(0, i);
}

void ConsoleTerminal::open(int in_fd, int out_fd) {
  in_fd_ = in_fd;
  out_fd_ = out_fd;
  in_tty_ = ::isatty(in_fd) == 1;
  out_tty_ = ::isatty(out_fd) == 1;
  // Key mode is entered only when this succeeded, so there are always settings to go back to.
  saved_ = in_tty_ && ::tcgetattr(in_fd, &original_) == 0;
}

// Takes no lock, because draw_status_locked calls it while holding the mutex, which is not
// recursive.
int ConsoleTerminal::width(int fallback) const {
  winsize ws{};
  if (!out_tty_ || ::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return fallback;
  return ws.ws_col;
}

void ConsoleTerminal::enter_key_mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!saved_ || key_mode_) return;
  termios keys = original_;
  // ISIG stays set, so Ctrl-C still arrives as a signal.
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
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

void ConsoleTerminal::write_all(const std::string& utf8) {
  const std::string bytes = to_terminal(utf8);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(out_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or hung-up terminal: the program goes on
    done += static_cast<size_t>(n);
  }
}

void ConsoleTerminal::erase_status_locked() {
  if (!status_drawn_) return;
  write_all("\r\033[K");
  status_drawn_ = false;
}

void ConsoleTerminal::draw_status_locked() {
  if (!out_tty_ || status_.empty() || status_hidden_) return;
  // One column short of the width: a line that fills the last column would
  // leave the cursor waiting to wrap, and the next rewrite would land below.
  write_all("\r\033[K" + fit_columns(terminal_text(status_), width(80) - 1));
  status_drawn_ = true;
}

void ConsoleTerminal::print_frame(const std::vector<Text>& lines, const std::vector<Text>& under) {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_status_locked();
  std::string out;
  if (out_tty_ && frame_lines_ == lines.size() && frame_lines_ > 0) {
    out = "\033[" + std::to_string(frame_lines_ + under_lines_) + "A";
  }
  for (const Text& l : lines) out += (out_tty_ ? "\r\033[K" : "") + terminal_text(l) + "\n";
  // What stood under the old frame goes, however long it was.
  if (out_tty_) out += "\r\033[J";
  for (const Text& l : under) out += terminal_text(l) + "\n";
  write_all(out);
  frame_lines_ = lines.size();
  under_lines_ = under.size();
  draw_status_locked();
}

bool ConsoleTerminal::replace_under_frame(const std::vector<Text>& under) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!out_tty_ || frame_lines_ == 0) return false;
  erase_status_locked();
  std::string out = under_lines_ > 0 ? "\033[" + std::to_string(under_lines_) + "A" : "";
  out += "\r\033[J";
  for (const Text& l : under) out += terminal_text(l) + "\n";
  write_all(out);
  under_lines_ = under.size();
  draw_status_locked();
  return true;
}

void ConsoleTerminal::reset_screen() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!out_tty_) return;
  write_all("\033[H\033[2J");
  status_drawn_ = false;
  frame_lines_ = under_lines_ = 0;
}

void ConsoleTerminal::print_lines(const std::vector<Text>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_status_locked();
  std::string out;
  for (const Text& l : lines) out += terminal_text(l) + "\n";
  write_all(out);
  frame_lines_ = under_lines_ = 0;
  draw_status_locked();
}

void ConsoleTerminal::print_text(const Text& text) { print_lines({text}); }

void ConsoleTerminal::show_status(const Text& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  status_hidden_ = false;
  draw_status_locked();
}

void ConsoleTerminal::hide_status() {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_status_locked();
  // Keeps print_lines from drawing the status again until show_status clears the flag.
  status_hidden_ = true;
}

void ConsoleTerminal::finish(const std::vector<Text>& closing) {
  {
    // The lock ends with this block because leave_key_mode takes the same mutex and would
    // otherwise deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    erase_status_locked();
    std::string out;
    if (!status_.empty()) out += terminal_text(status_) + "\n";
    for (const Text& l : closing) out += terminal_text(l) + "\n";
    write_all(out);
    status_.clear();
  }
  leave_key_mode();
}
