/*
 * Turns the error code of a failed start into a message box. report_start_failure gathers the
 * facts and start_failure_text words them, with start_cause as the shared switch, so each fact is
 * looked up just for the cause whose line prints it. The observer runs last, once show_message_box
 * has returned.
 */
#include "app/start_failure.h"

#include "common/message_box.h"
#include "server/completion_port.h"
#include "server/socket_errors.h"

namespace {

void (*g_observer)() = nullptr;

Text where(const StartFailureFacts& f) { return f.address + ":" + int_to_text(f.port); }

Text cause_line(const StartFailureFacts& f) {
  switch (start_cause(f.error_code)) {
    case StartCause::unknown: return Text();
    case StartCause::permission:
      return "原因:没有在" + where(f) + "监听的权限(" + needed_rights_text() + ")";
    case StartCause::address_in_use: {
      // A lookup that found nobody and a holder with PID 0 read the same, as neither has a PID to
      // show.
      if (!f.holder || f.holder->pid == 0) return "原因:" + where(f) + "已被其他程序占用";
      Text who = "PID " + int_to_text(f.holder->pid);
      if (!f.holder->name.empty()) who += " (" + f.holder->name + ")";
      return "原因:" + where(f) + "已被" + who + "占用";
    }
    case StartCause::address_not_available: return "原因:本机没有地址" + f.address;
    // Leaves the switch for the general line below, which quotes the system's text and the code.
    case StartCause::other: break;
  }
  Text line = "原因:";
  line += f.system_text.empty() ? Text("系统错误") : f.system_text;
  return line + " (" + int_to_text(f.error_code) + ")";
}

}  // namespace

StartCause start_cause(uint32_t error_code) {
  switch (error_code) {
    case 0: return StartCause::unknown;
    case cport::WSAEACCES_CODE: return StartCause::permission;
    case cport::WSAEADDRINUSE_CODE: return StartCause::address_in_use;
    case cport::WSAEADDRNOTAVAIL_CODE: return StartCause::address_not_available;
    default: return StartCause::other;
  }
}

Text start_failure_text(const StartFailureFacts& facts) {
  Text text = "Tovrendi启动失败....请检查是否被防火墙阻止了端口监听/本地" + int_to_text(facts.port) + "端口被占用";
  const Text line = cause_line(facts);
  // Error code 0 gives an empty line, so the box then holds the fixed sentence alone.
  if (!line.empty()) text += "\r\n" + line;
  return text;
}

void report_start_failure(uint32_t error_code, const Text& address, int32_t port) {
  StartFailureFacts facts;
  facts.error_code = error_code;
  facts.address = address;
  facts.port = port;
  const StartCause cause = start_cause(error_code);
  if (cause == StartCause::address_in_use) {
    // The address goes in as network byte order, the port as host order.
    facts.holder = find_port_holder(cport::inet_address(address.c_str()), static_cast<uint16_t>(port & 0xFFFF));
  }
  if (cause == StartCause::other) facts.system_text = cport::error_text(error_code);
  show_message_box(start_failure_text(facts), "error!", MSGBOX_OK);
  if (g_observer) g_observer();
}

void set_start_failure_observer(void (*observer)()) { g_observer = observer; }
