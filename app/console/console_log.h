// The front end with no terminal for its output (a service's journal, a
// pipe): no frame and no status line, one line per event instead. Errors go
// to standard error; when that is systemd's journal, with the priority
// prefix it reads (sd-daemon's "<3>").
#pragma once

#include <sys/types.h>

#include "app/console/console_render.h"

// What a run did to the hosts file; a count below zero is not known.
struct HostsChange {
  Text path;
  long added = -1;
  long taken_out = -1;
  long put_back = -1;
};

// "started: baishan → st.dl.eccdnx.com on 127.0.0.249:80, hosts /etc/hosts"
Text started_line(const ConsoleStatus& status);
// "hosts /etc/hosts: 9 lines added, 1 taken out"; only the known counts.
Text hosts_change_line(const HostsChange& change);
// "stopped: 1,204 redirected, 3 passed through"
Text stopped_line(const ConsoleStatus& status);
// A message box as one line, "title: text", its own line breaks as spaces.
Text box_line(const Text& text, const Text& title);
// The boxes that report a failure.
bool box_is_error(const Text& title, unsigned style);

// JOURNAL_STREAM holds "device:inode" of the stream systemd connected to
// the journal: true when `fd` is that stream.
bool journal_stream_is(const char* journal_stream, dev_t dev, ino_t ino);

class ServiceLog {
 public:
  // Looks at JOURNAL_STREAM and the error descriptor.
  void open(int out_fd, int err_fd);
  bool error_to_journal() const { return journal_; }
  void info(const Text& gbk) const;
  void error(const Text& gbk) const;

 private:
  int out_fd_ = 1, err_fd_ = 2;
  bool journal_ = false;
};
