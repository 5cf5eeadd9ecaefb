// The DNS client's status codes as the check's verdicts read them. Wine
// shows NXDOMAIN, SERVFAIL, REFUSED and broken packets for real (the
// resolve_direct test); a time-out it reports as a server failure, so the
// time-out codes a real Windows gives are pinned here.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include "probe/resolver_win32.h"

using probe_net::DnsOutcome;
using probe_net::dns_outcome_of_status;

TEST(DnsQueryStatus, EachCodeSaysWhatDnsDid) {
  const struct {
    long status;
    DnsOutcome outcome;
    const char* what;
  } cases[] = {
      {DNS_ERROR_RCODE_NAME_ERROR, DnsOutcome::no_address, "NXDOMAIN"},
      {DNS_INFO_NO_RECORDS, DnsOutcome::no_address, "the name, no A record"},
      {ERROR_INVALID_NAME, DnsOutcome::no_address, "Wine's NXDOMAIN (our names are checked before)"},
      {ERROR_TIMEOUT, DnsOutcome::timeout, "no answer in time"},
      {WSAETIMEDOUT, DnsOutcome::timeout, "the TCP fall-back timed out"},
      {DNS_ERROR_RECORD_TIMED_OUT, DnsOutcome::timeout, "the record timed out"},
      {DNS_ERROR_RCODE_SERVER_FAILURE, DnsOutcome::error, "SERVFAIL"},
      {DNS_ERROR_RCODE_REFUSED, DnsOutcome::error, "REFUSED"},
      {DNS_ERROR_RCODE_FORMAT_ERROR, DnsOutcome::error, "FORMERR"},
      {DNS_ERROR_BAD_PACKET, DnsOutcome::error, "a broken packet"},
      {DNS_ERROR_NO_DNS_SERVERS, DnsOutcome::error, "no server configured"},
      {ERROR_OUTOFMEMORY, DnsOutcome::error, "anything else"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(dns_outcome_of_status(static_cast<int32_t>(c.status))), static_cast<int>(c.outcome))
        << c.what;
  }
}
