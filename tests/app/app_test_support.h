// What the window, handler and responder tests share: the window made anew
// for each test, message boxes recorded, the hosts file in a temp folder,
// and a server that records what the program asks of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "app/window/main_window.h"
#include "app/handlers.h"
#include "app/program.h"
#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "server/completion_port_server.h"
#include "tests/common/temp_folder.h"

struct ShownBox {
  Text text;
  Text title;
  unsigned style;
};

// Stands in for g_server: the handlers' tests look at what is asked of the
// server, the responder's at what is read and sent. send refuses what the
// server refuses (nothing, or more than 4096 bytes).
class RecordingServer : public CompletionPortServer {
 public:
  bool start_result = true;
  uint32_t start_error_code = 0;  // what start_error() says after a failed start
  std::vector<Text> calls;
  ServerEventCallback callback = nullptr;
  std::function<void()> on_stop;

  // The base destructor stops a running server; this one owns no slot.
  ~RecordingServer() override { slot = 0; }

  bool start(const Text& address, bool bind, int32_t port, ServerEventCallback cb, int32_t accepts,
             int32_t reserved) override;
  void stop() override;
  Bytes read_received(ConnectionHandle connection, int32_t length) override;
  std::string_view received_view(ConnectionHandle connection, int32_t length) override;
  bool send(ConnectionHandle connection, const Bytes& data) override;
  bool send_written(ConnectionHandle connection, size_t length, SendWriter write, const void* context) override;
  // connection(n) comes from 10.0.0.n.
  uint32_t client_address(ConnectionHandle connection) const override;

  // The bytes a connection's next data event finds in its buffer.
  void set_received(ConnectionHandle connection, const Bytes& bytes);
  std::vector<Bytes> sent(ConnectionHandle connection);
  size_t sent_count();

 private:
  std::mutex mutex_;
  std::vector<std::pair<ConnectionHandle, Bytes>> received_;
  std::vector<std::pair<ConnectionHandle, Bytes>> sent_;
};

inline ConnectionHandle connection(int n) { return reinterpret_cast<ConnectionHandle>(static_cast<intptr_t>(0x1000 * n)); }

class AppTest : public ::testing::Test {
 protected:
  static HostsEditorSettings no_waits() {
    HostsEditorSettings s;
    s.create_wait_ms = s.grant_wait_ms = s.write_wait_ms = 0;
    return s;
  }

  void SetUp() override;
  void TearDown() override;

  // As the user would: the click is queued, then the window thread runs it.
  void click(Control id);
  std::vector<ShownBox> take_boxes();
  Text hosts_path() const { return folder_.file("hosts"); }

  TempFolder folder_;
  RecordingServer server_;
  // The test's own, as the program's start builds one: its hosts file in
  // the folder, no waits.
  HostsEditor editor_{folder_.file("hosts"), no_waits()};

 private:
  CompletionPortServer* saved_server_ = nullptr;
};

inline void make_folder(const std::string& path) { std::filesystem::create_directory(path); }
inline void remove_folder(const std::string& path) { std::filesystem::remove(path); }

// Points the probe at 127.0.0.1 port 9 for every provider (SetUp does it),
// so that no test reaches a resolver or anything beyond loopback.
void keep_probe_on_loopback();

// Windows under Wine needs an X display for any window.
bool window_system_missing();

#ifdef _WIN32
// A visible top-level window of this process with that title (its HWND),
// waited for up to `ms`; null when none came. Tests run side by side in one
// Wine prefix, so another process's window of the same title never counts.
void* wait_own_window(const Text& title, int ms);
#endif
