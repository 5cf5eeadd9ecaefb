// The per-host and per-client counts of the answered requests: raised by
// every worker once per answered chunk, read by the status page.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "probe/client_counts.h"
#include "probe/status_page.h"
#include "server/completion_port_server.h"

// Counts one answered chunk under its Host (`host` as the head reader gave
// it) and the client it came from (worker threads).
void count_answer(std::string_view host, bool redirected, ConnectionHandle connection);

// Per handled host: requests redirected and passed through, in all and in
// the last minute. The ten and the row of any other name always show; the
// names under the domain suffix once something landed there.
std::vector<probe::HostCount> host_counts();

// Start succeeded: the page's first minute starts here (window thread).
void note_serving_started();
// Unix seconds of the last successful Start; -1: none yet.
int64_t serving_started_at();

// Requests per client address (the page's clients).
std::vector<probe::ClientCount> client_counts();
