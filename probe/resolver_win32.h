// What the Windows resolver makes of the DNS client's status codes, for its
// test: Wine's DNS client reports a silent server as a server failure, so
// the time-out's code is shown only here.
#pragma once

#include <cstdint>

#include "probe/dns_message.h"

namespace probe_net {

// The outcome for a DnsQuery_A status other than success (0).
DnsOutcome dns_outcome_of_status(int32_t status);

}  // namespace probe_net
