// What an edit did to the hosts file, as the editor reports it and the
// program's end and the front ends read it: one record of the facts, and
// the one place each failure is put in words.
#pragma once

#include <cstddef>

#include "common/text.h"

// What one edit did to the hosts file (Start's, the exit sequence's, the
// repair's): the boxes have told the user; a front end says it again, and
// the exit code reads it.
struct HostsReport {
  Text path;
  bool at_exit = false;  // the exit sequence's, as the program's end sees it
  bool failed = false;
  // The system's error (errno, GetLastError) of the failure; 0: none known.
  int system_error = 0;
  // The file read back after the write did not hold what was written.
  bool read_back_differs = false;
  // The exit sequence ended with the program's lines still in the file.
  bool lines_left = false;
  size_t added = 0;      // the program's own lines written
  size_t taken_out = 0;  // lines taken out (by the removal rule, or the own ones)
  size_t put_back = 0;   // lines put back where Start took them from
  // The exit sequence's is good when the file holds none of the program's
  // lines any more; any other when the file was written as meant.
  bool ok() const { return at_exit ? !lines_left : !failed; }
};
// What went wrong, in words; empty when nothing did.
Text hosts_failure_text(const HostsReport& report);
