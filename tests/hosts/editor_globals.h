// The hosts editor keeps its state for the whole process (as the program
// has one editor): tests that drive it put it back as a fresh process has
// it, so the next test starts clean.
#pragma once

#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"

inline void reset_hosts_editor_globals() {
  reset_hosts_run_state();
  set_message_box_sink(nullptr);
  set_hosts_editor_hooks({});
  hosts_editor_settings() = {};
  set_hosts_file_path(Text());
  release_hosts_text();
}
