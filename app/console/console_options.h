// The command line of the native front end. The Windows program has none;
// on Linux the hosts file and the port must be choosable so that a try-out
// needs no root, and scripts want to pick the provider and press Start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tovrendi_version.h"

enum class ConsoleAction { run, help, version, restore, check, lan, dns_config, usage_error };

struct ConsoleOptions {
  ConsoleAction action = ConsoleAction::run;
  // The radio to check before the window opens; "none" unchecks all six;
  // empty keeps the window's own default.
  std::string provider;
  bool start = false;  // press Start as soon as the window is ready
  std::string hosts_file = "/etc/hosts";
  int32_t port = 80;
  bool json = false;  // --check prints JSON
  bool measure = true;  // --no-measure: no check, no race, no connection of our own
  // The settings file (--config); empty: the system's, which may be missing.
  std::string config;
  // --lan and --dns-config: the box's LAN address, as given (checked by the
  // mode itself, which needs to ask the box for its addresses).
  std::string listen;
  std::string dns_config;  // --dns-config's KIND, as given
  std::string error;  // what was wrong, for usage_error
};

// argv without the program name. Long options take their value either as
// the next argument or after '='.
ConsoleOptions parse_console_options(const std::vector<std::string>& args);

// The text --help prints: in Chinese (GBK) for a Chinese locale whose
// terminal shows it, else in English.
std::string console_usage(const std::string& program, bool chinese = false);

#define TOVRENDI_STRINGIFY2(x) #x
#define TOVRENDI_STRINGIFY(x) TOVRENDI_STRINGIFY2(x)
// "tovrendi 1.5.0": the convention of command-line tools. The version
// block on Windows keeps all four numbers.
inline constexpr const char* CONSOLE_VERSION =
    "tovrendi " TOVRENDI_STRINGIFY(TOVRENDI_VERSION_MAJOR) "." TOVRENDI_STRINGIFY(
        TOVRENDI_VERSION_MINOR) "." TOVRENDI_STRINGIFY(TOVRENDI_VERSION_PATCH);
#undef TOVRENDI_STRINGIFY
#undef TOVRENDI_STRINGIFY2

// The second line of every usage error.
inline constexpr const char* CONSOLE_TRY_HELP = "Try 'tovrendi --help'.";
