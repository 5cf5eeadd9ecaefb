#include "app/guard.h"

#include "app/provider_profiles.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_guard.h"

std::vector<Text> handled_hosts() { return std::vector<Text>(host_table().begin(), host_table().end()); }

int run_guard() {
  const HostsState last = read_last_state();
  // The pipe ended: the program is gone. Clean means it put the file back.
  if (!last.dirty && last.remembered.empty()) return 0;
  return repair_hosts(last.hosts_path, &last, handled_hosts()) == HostsRepair::failed ? 1 : 0;
}
