#include "app/program_end.h"

#include <vector>

#include "app/window/main_window.h"
#include "hosts/hosts_lock.h"

namespace {

std::vector<void (*)()>& cleanup_list() {
  static std::vector<void (*)()> list;
  return list;
}

int32_t g_exit_code = 0;
HostsOutcomeSink g_hosts_outcome_sink = nullptr;

}  // namespace

void register_cleanup(void (*routine)()) {
  auto& list = cleanup_list();
  for (auto r : list) {
    if (r == routine) return;
  }
  list.push_back(routine);
}

void set_hosts_outcome_sink(HostsOutcomeSink sink) { g_hosts_outcome_sink = sink; }

void report_hosts_outcome(const HostsReport& report) {
  if (g_hosts_outcome_sink) g_hosts_outcome_sink(report);
}

void set_exit_code(int32_t code) {
  // How the run was ended (Ctrl-C) gives way to a failure that follows it:
  // a hosts file that did not come back is what a script must see.
  if (g_exit_code == 0 || g_exit_code == EXIT_INTERRUPTED) g_exit_code = code;
}

void end_program(int32_t exit_code) {
  if (exit_code == 0) exit_code = g_exit_code;
  stop_handler_delivery();
  // Taken out of the list first: a routine that ends the program again
  // cannot run the list a second time.
  std::vector<void (*)()> list;
  list.swap(cleanup_list());
  for (auto routine : list) routine();
  release_hosts_lock();
  platform_program_release();
  platform_program_exit(exit_code);
}
