#include "tests/app/app_test_support.h"

#include "hosts/hosts_files.h"
#include "app/provider_probe.h"
#include "app/start_settings.h"
#include "probe/probe_service.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The box sink captures nothing, so what it records has to live at file scope. Clearing, adding
// and taking all hold this lock.
std::mutex g_boxes_mutex;
std::vector<ShownBox> g_boxes;

}  // namespace

bool RecordingServer::start(const Text& address, bool bind, int32_t port, ServerEventCallback cb, int32_t accepts,
                            int32_t reserved) {
  calls.push_back("start " + address + " " + int_to_text(bind) + " " + int_to_text(port) + " " +
                  int_to_text(accepts) + " " + int_to_text(reserved));
  callback = cb;
  // A nonzero slot marks a running server, so a failed start leaves it at 0 and reports the error
  // code the test chose.
  slot = start_result ? 1 : 0;
  start_error_ = start_result ? 0 : start_error_code;
  return start_result;
}

void RecordingServer::stop() {
  calls.push_back("stop");
  // The hook runs before the slot is cleared and still sees the state that start left.
  if (on_stop) on_stop();
  slot = 0;
}

Bytes RecordingServer::read_received(ConnectionHandle c, int32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [conn, bytes] : received_) {
    // A negative length reads nothing and one past the end gives what there is. Reading does not
    // consume: the same call returns the same bytes again.
    if (conn == c) return bytes.substr(0, static_cast<size_t>(length < 0 ? 0 : length));
  }
  return {};
}

// The view points into the stored bytes and outlives the lock. It holds until set_received
// replaces those bytes or adds a connection, which may move the entries.
std::string_view RecordingServer::received_view(ConnectionHandle c, int32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [conn, bytes] : received_) {
    if (conn == c) return std::string_view(bytes).substr(0, static_cast<size_t>(length < 0 ? 0 : length));
  }
  return {};
}

bool RecordingServer::send(ConnectionHandle c, const Bytes& data) {
  if (data.empty() || data.size() > 4096) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.emplace_back(c, data);
  return true;
}

// What the writer puts in a block of that length is what send would get.
bool RecordingServer::send_written(ConnectionHandle c, size_t length, SendWriter write, const void* context) {
  if (length == 0 || length > 4096) return false;
  // Bytes the writer leaves untouched stay 0xAA and show up in what was sent.
  Bytes block(length, '\xAA');
  write(block.data(), context);
  // send takes the mutex itself, so it must not be held here.
  return send(c, block);
}

uint32_t RecordingServer::client_address(ConnectionHandle c) const {
  const auto n = static_cast<unsigned char>(reinterpret_cast<intptr_t>(c) / 0x1000);
  const unsigned char bytes[4] = {10, 0, 0, n};
  uint32_t address = 0;
  std::memcpy(&address, bytes, 4);
  return address;
}

void RecordingServer::set_received(ConnectionHandle c, const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [conn, b] : received_) {
    // Replacing keeps one entry per connection, which the readers count on: they stop at the first
    // match.
    if (conn == c) {
      b = bytes;
      return;
    }
  }
  received_.emplace_back(c, bytes);
}

std::vector<Bytes> RecordingServer::sent(ConnectionHandle c) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Bytes> out;
  for (auto& [conn, b] : sent_) {
    if (conn == c) out.push_back(b);
  }
  return out;
}

size_t RecordingServer::sent_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_.size();
}

bool window_system_missing() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports wine_get_version and the one in Windows does not, which tells the two
  // apart.
  const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version");
  return wine && !std::getenv("DISPLAY");
#else
  return false;
#endif
}

void keep_probe_on_loopback() {
  // A chunk request in a test starts the race, and About the check: every
  // target then has a line of its own on 127.0.0.1, so no resolver is
  // asked, and port 9 there takes nothing.
  probe::ProbeConfig config;
  config.targets = probe_targets();
  std::string lines;
  for (const auto& t : config.targets) lines += "127.0.0.1 " + t.target + "\n";
  // The lambda owns a copy of the lines, because the configuration outlives this function.
  config.hosts_text = [lines] { return lines; };
  config.check.port = 9;
  config.race.port = 9;
  probe::probe_service().configure(std::move(config));
}

void AppTest::SetUp() {
  if (window_system_missing()) GTEST_SKIP() << "the window needs an X display under Wine (DISPLAY is not set)";
  ASSERT_TRUE(create_main_window());
  wire_program(editor_);
  // No test here may bind 127.0.0.249:443; the end-to-end tests count there.
  start_settings().https_port = 0;
  keep_probe_on_loopback();
  show_main_window();
  {
    std::lock_guard<std::mutex> lock(g_boxes_mutex);
    g_boxes.clear();
  }
  set_message_box_sink([](const Text& text, const Text& title, unsigned style) {
    std::lock_guard<std::mutex> lock(g_boxes_mutex);
    g_boxes.push_back({text, title, style});
  });
  saved_server_ = g_server;
  g_server = &server_;
}

void AppTest::TearDown() {
  // A check or race a test started ends with the test (they are bounded),
  // not while the process takes down what they read.
  EXPECT_TRUE(probe::probe_service().wait_idle(30000));
  if (g_server == &server_) g_server = saved_server_;
  set_message_box_sink(nullptr);
  set_page_opener(nullptr);
}

void AppTest::click(Control id) {
  post_click(id);
  process_pending_messages();
}

std::vector<ShownBox> AppTest::take_boxes() {
  std::lock_guard<std::mutex> lock(g_boxes_mutex);
  std::vector<ShownBox> out;
  out.swap(g_boxes);
  return out;
}

#ifdef _WIN32
namespace {

struct OwnWindow {
  const Text* title;
  HWND found;
};

BOOL CALLBACK find_own_window(HWND h, LPARAM lp) {
  auto* f = reinterpret_cast<OwnWindow*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  char title[256] = {};
  GetWindowTextA(h, title, sizeof title);
  if (pid != GetCurrentProcessId() || *f->title != title || !IsWindowVisible(h)) return TRUE;
  f->found = h;
  return FALSE;
}

}  // namespace

void* wait_own_window(const Text& title, int ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    OwnWindow f{&title, nullptr};
    EnumWindows(find_own_window, reinterpret_cast<LPARAM>(&f));
    if (f.found || GetTickCount() - start > static_cast<DWORD>(ms)) return f.found;
    Sleep(10);
  }
}
#endif
