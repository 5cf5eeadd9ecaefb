// The provider check tied to the running program: the providers in the
// window's order, the hosts text the check reads, the probe service's
// wiring, and About's check before Start. The page, the counts and the
// HTTPS counter are status_service.h, host_counts.h and https_listener.h.
#pragma once

#include <vector>

#include "common/text.h"
#include "probe/provider_check.h"

// The providers as the check knows them, in the window's order (ksyun,
// baishan, hicloud, wangsu, qcloud, ali): ASCII name and target host.
std::vector<probe::ProbeTarget> probe_targets();

// The hosts text the check reads for the user's own lines: the file at
// `path`, and the user's lines Start took out of it (from the journal
// beside it).
Text hosts_text_now(const Text& path);

class HostsEditor;
// Sets up the probe service (targets, the hosts file to read). Part of
// wire_program. Without an editor the check reads no hosts file (a box
// serving its LAN: the PCs go by the LAN's DNS, not by the box's hosts
// file).
void wire_provider_probe(const HostsEditor* editor);

// Start, before it writes the lines: the six targets looked up and kept
// (DNS only, no connection), at most REMEMBER_TIMEOUT_MS.
inline constexpr int REMEMBER_TIMEOUT_MS = 2000;
void remember_target_addresses();

// About before Start: runs the check on its own thread and shows its six
// lines in a box when it is done; false when a check runs already.
bool about_check_then_tip();
// The box About shows before Start when measuring is off, with how to turn
// it on where it was turned off.
Text measure_off_text();
// That box's text.
Text check_tip_text(const std::vector<probe::CheckResult>& results);
