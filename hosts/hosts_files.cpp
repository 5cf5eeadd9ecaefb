#include "hosts/hosts_files.h"

namespace {

Text g_set_path;

}  // namespace

void set_hosts_file_path(Text path) { g_set_path = std::move(path); }

const Text& hosts_file_path_setting() { return g_set_path; }
