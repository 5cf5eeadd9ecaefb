#include "app/console/lan_mode.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "app/console/lan_setup.h"
#include "app/https_listener.h"
#include "app/start_settings.h"
#include "app/program_end.h"
#include "app/provider_probe.h"
#include "app/start_failure.h"
#include "app/status_service.h"
#include "app/window/main_window.h"
#include "common/message_box.h"
#include "common/platform_exit.h"
#include "redirect/redirect_responder.h"
#include "server/completion_port_server.h"

namespace {

const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// --dns-config's lines did not reach standard output.
constexpr int EXIT_WRITE_FAILED = 1;

// The one line of a refusal, or empty when the address will do.
std::string address_refusal(const std::string& text, bool must_be_here) {
  const LanAddressFault fault = lan_address_fault(text);
  if (fault != LanAddressFault::none) return lan_address_refusal(text, fault);
  uint32_t address = 0;
  parse_ipv4(text, address);
  if (must_be_here && !box_has_ipv4(address)) return lan_address_absent(text);
  return std::string();
}

ConsoleStatus lan_status(const ConsoleOptions& o) {
  ConsoleStatus st;
  st.serving = g_server && g_server->slot != 0;
  st.profile = published_profile();
  st.address = o.listen;
  st.port = o.port;
  const ResponderCounts counts = responder_counts();
  st.redirected = counts.redirected;
  st.passed_through = counts.passed_through;
  return st;
}

}  // namespace

bool box_has_ipv4(uint32_t address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t own = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    // Loopback answers every address of its net (127.0.0.249 on 127.0.0.1/8),
    // another interface only its own.
    uint32_t mask = 0xFFFFFFFFu;
    if ((i->ifa_flags & IFF_LOOPBACK) && i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) {
      mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    }
    found = (own & mask) == (address & mask);
  }
  ::freeifaddrs(list);
  return found;
}

int print_dns_config(const ConsoleOptions& o, const ServiceLog& log) {
  DnsConfigKind kind;
  if (!parse_dns_config_kind(o.dns_config, kind)) {
    log.error("tovrendi: --dns-config " + o.dns_config + ": no such kind; it is one of " + DNS_CONFIG_KINDS);
    return EXIT_BAD_COMMAND_LINE;
  }
  // The lines may well be made on another machine than the box: any
  // private or loopback address will do.
  const std::string refusal = address_refusal(o.listen, false);
  if (!refusal.empty()) {
    log.error(refusal);
    return EXIT_BAD_COMMAND_LINE;
  }
  const std::string lines = dns_config_lines(kind, *profile_by_radio(o.provider), o.listen);
  // A pipe that broke or a full disk must not pass for a config written.
  if (std::fputs(lines.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    log.error("tovrendi: --dns-config: the lines could not be written");
    return EXIT_WRITE_FAILED;
  }
  return 0;
}

int run_lan(const ConsoleOptions& o, const ServiceLog& log) {
  const std::string refusal = address_refusal(o.listen, true);
  if (!refusal.empty()) {
    log.error(refusal);
    return EXIT_BAD_COMMAND_LINE;
  }
  // Taken by this thread's sigwait alone: every thread made from here on
  // inherits the mask, so no worker is interrupted by them.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : ENDING_SIGNALS) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // No window: a box says what a message box would as a line.
  set_message_box_sink([&log](const Text& text, const Text& title, unsigned style) {
    const Text line = box_line(text, title);
    if (box_is_error(title, style)) {
      log.error(line);
    } else {
      log.info(line);
    }
  });
  // The provider is fixed for the run; the page and the workers read it
  // where the window publishes its radios.
  for (Control r : RADIO_CONTROLS) set_control_checked(r, control_layout(r).name == o.provider);
  set_page_address(o.listen);
  start_settings().port = o.port;

  global_init();
  network_startup();
  ResponderHooks responder;
  responder.current_rule = [] { return static_cast<const RedirectRule*>(published_profile()); };
  responder.own_request = answer_own_request;
  responder.after_answer = observe_answer;
  set_responder_hooks(responder);
  wire_provider_probe(nullptr);

  if (!g_server->start(o.listen, true, o.port, on_server_event, 1000, 1)) {
    report_start_failure(g_server->start_error(), o.listen, o.port);
    global_cleanup();
    platform_exit_after_cleanup(EXIT_START_FAILED);
  }
  start_https_listener(page_address());
  ConsoleStatus st = lan_status(o);
  log.info("started: " + o.provider + " → " + st.profile->target_host + " on " + o.listen + ":" + int_to_text(o.port) +
           ", for the LAN: no hosts file edited");
  log.info("status page: " + status_page_url());

  int sig = 0;
  while (::sigwait(&ending, &sig) != 0) {
  }
  g_server->stop();
  stop_https_listener();
  st = lan_status(o);
  st.serving = true;
  log.info(stopped_line(st));
  global_cleanup();
  // As the window's end does: threads of the check or the race may still
  // run, so no exit handler may destroy what they use.
  platform_exit_after_cleanup(sig == SIGINT ? EXIT_INTERRUPTED : EXIT_NORMAL);
}
