// The per-host and per-client counts of the answered requests: raised by
// every worker once per answered chunk, read by the status page.
#pragma once

#include <string_view>
#include <vector>

#include "probe/client_counts.h"
#include "probe/status_page.h"
#include "server/completion_port_server.h"

// Counts one answered chunk under its Host (`host` as the head reader gave
// it) and the client it came from (worker threads).
void count_answer(std::string_view host, bool redirected, ConnectionHandle connection);

// Per handled host: requests redirected and passed through. The ten always
// show; the names under the domain suffix and any other name as a row each
// once something landed there.
std::vector<probe::HostCount> host_counts();

// Requests per client address (the page's clients).
std::vector<probe::ClientCount> client_counts();
