// The native program's settings file: the one --config names, else
// /etc/tovrendi/tovrendi.conf when it is there. A refused file is one line
// on standard error, in the language --help speaks, and the run goes on
// with the built-in host table.
#pragma once

#include <string>
#include <vector>

#include "app/console/console_log.h"
#include "probe/provider_check.h"

// `config`: the absolute path --config gave, or empty.
void load_console_settings(const std::string& config, const ServiceLog& log);

// After --check's lines: the hint for the targets whose name no longer
// exists, naming the file to mend (nothing when there is none).
void print_stale_target_hint(const std::vector<probe::CheckResult>& results, const ServiceLog& log);
