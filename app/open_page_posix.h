// About on Linux: the maker's page opens in the desktop's browser through
// xdg-open, as the user who ran the program. The program usually runs as
// root through sudo (it edits /etc/hosts); a browser must not.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"

struct PageLaunch {
  std::string tool;               // absolute path, run without a shell
  std::vector<std::string> argv;  // {"xdg-open", url}
  bool drop_privileges = false;   // become uid/gid/groups before exec
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> env;  // NAME=value, the child's whole environment
};

using EnvLookup = std::function<const char*(const char* name)>;

// How to open `url`, or nothing: no desktop session (neither DISPLAY nor
// WAYLAND_DISPLAY), no tool, or root with no invoking user to become.
// `tool` empty: the first of /usr/bin/xdg-open and /bin/xdg-open there is.
std::optional<PageLaunch> plan_page_launch(const Text& url, const EnvLookup& env, uid_t euid,
                                           const std::string& tool = "");

// Starts the launch detached (the browser outlives nothing of ours) and
// returns once it is on its way; false when it could not be started.
bool run_page_launch(const PageLaunch& launch);

// Both, with this process's environment.
void open_page_in_desktop(const Text& url);
