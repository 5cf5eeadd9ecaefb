// The provider check, the race, the per-host counts, the HTTPS attempt
// counter and the status page, tied to the running program: what the
// responder's hooks, the handlers and the front ends call.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "probe/provider_check.h"
#include "probe/status_page.h"
#include "server/completion_port_server.h"

// The providers as the check knows them, in the window's order (ksyun,
// baishan, hicloud, wangsu, qcloud, ali): ASCII name and target host.
std::vector<probe::ProbeTarget> probe_targets();

// The hosts text the check reads for the user's own lines: the file at
// `path`, and the user's lines Start took out of it (from the journal
// beside it).
std::string hosts_text_now(const Text& path);

class HostsEditor;
// Sets up the probe service (targets, the hosts file to read) and the
// responder's hooks for the page and the counts. Part of wire_program.
// Without an editor the check reads no hosts file (a box serving its LAN:
// the PCs go by the LAN's DNS, not by the box's hosts file).
void wire_provider_probe(const HostsEditor* editor);

// The address the server listens on, the page answers for (its Host) and
// the HTTPS attempts are counted on: 127.0.0.249, or the LAN address a box
// serves a whole home from. Set before the server starts.
void set_page_address(const Text& address);
const Text& page_address();

// The status page's address: http://127.0.0.249/ (page_address), with the
// port when it is not 80. About opens it while serving.
Text status_page_url();

// Requests per client address (the page's clients).
std::vector<probe::ClientCount> client_counts();

// The run's token that POST /race must carry.
const std::string& race_token();

// The HTTPS attempt counter on 127.0.0.249 (StartSettings::https_port):
// started after a successful Start, stopped by the exit sequence.
void start_https_listener();
void stop_https_listener();

// Start, before it writes the lines: the six targets looked up and kept
// (DNS only, no connection), at most REMEMBER_TIMEOUT_MS.
inline constexpr int REMEMBER_TIMEOUT_MS = 2000;
void remember_target_addresses();

// What the page and /status.json show now.
probe::StatusSnapshot status_snapshot();

// Start succeeded: the page's clock for its first minute starts here.
void note_serving_started();

// Per handled host: requests redirected and passed through.
std::vector<probe::HostCount> host_counts();

// The responder's hooks (worker threads).
bool answer_own_request(std::string_view request, const RequestHead& head, ConnectionHandle connection);
// The counts and the race; the window's glyph is the program's own hook.
void observe_answer(std::string_view request, const RequestHead& head, bool redirected, ConnectionHandle connection);

// The HTTPS listener's event callback (its worker threads).
void on_tls_event(int32_t event, ConnectionHandle connection, int32_t bytes);

// About before Start: runs the check on its own thread and shows its six
// lines in a box when it is done; false when a check runs already.
bool about_check_then_tip();
// Measuring is on: neither the front end (--no-measure) nor the settings
// file (measure=off) turned it off.
bool measure_now();
// The box About shows before Start when measuring is off, with how to turn
// it on where it was turned off.
Text measure_off_text();
// That box's text.
Text check_tip_text(const std::vector<probe::CheckResult>& results);
