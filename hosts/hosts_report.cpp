#include "hosts/hosts_report.h"

#include "hosts/hosts_files.h"

Text hosts_failure_text(const HostsReport& r) {
  if (r.at_exit) return r.lines_left ? "the program's lines are still in " + r.path : Text();
  if (r.read_back_differs) return "the file read back is not what was written";
  if (r.system_error != 0) return file_error_text(r.system_error);
  return r.failed ? Text("it could not be changed") : Text();
}
