#include "app/guard.h"

#include "app/provider_profiles.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_guard.h"
#include "hosts/hosts_lock.h"

std::vector<Text> handled_hosts() { return std::vector<Text>(host_table().begin(), host_table().end()); }

int run_guard() {
  const HostsState last = read_last_state();
  // The pipe ended: the program is gone. Clean means it put the file back.
  if (!last.dirty && last.remembered.empty()) return 0;
  mark_hosts_lock_repairing();
  // An editor of its own, for the file the program told it of.
  HostsEditor editor(last.hosts_path);
  return editor.repair(&last, handled_hosts()) == HostsRepair::failed ? 1 : 0;
}
