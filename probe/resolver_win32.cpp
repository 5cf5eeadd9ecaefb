// The Windows resolver: the DNS client asked with the hosts file and its
// cache left out, on a thread of its own, since DnsQuery_A has no time-out
// of its own (a silent server holds it about 10 s). The caller waits only as
// long as it was told and leaves the rest to the thread. The DNS client is
// bound by name at its first call.
#include <windows.h>
#include <windns.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/system_binding_win32.h"
#include "probe/resolver.h"
#include "probe/resolver_win32.h"

namespace probe_net {

namespace {

SystemFunction<decltype(&::DnsQuery_A)> DnsQuery_A_fn{"dnsapi.dll", "DnsQuery_A"};
SystemFunction<decltype(&::DnsFree)> DnsFree_fn{"dnsapi.dll", "DnsFree"};

// What the DNS client said, shared by the caller and the thread that asks.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  DnsAnswer answer;
};

Text dotted(const IP4_ADDRESS& a) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

DnsAnswer query(const Text& host) {
  PDNS_RECORDA records = nullptr;
  const DNS_STATUS status =
      DnsQuery_A_fn()(host.c_str(), DNS_TYPE_A, DNS_QUERY_NO_HOSTS_FILE | DNS_QUERY_BYPASS_CACHE, nullptr,
                      reinterpret_cast<PDNS_RECORD*>(&records), nullptr);
  DnsAnswer out;
  if (status != 0) {
    out.outcome = dns_outcome_of_status(static_cast<int32_t>(status));
  } else {
    // The same records count as natively: the answer section's A and CNAME
    // records, followed from the name asked.
    std::vector<DnsRecord> answer;
    for (PDNS_RECORDA r = records; r; r = r->pNext) {
      if (r->Flags.S.Section != DnsSectionAnswer || !r->pName) continue;
      DnsRecord rec;
      rec.owner = dns_name_key(r->pName);
      if (r->wType == DNS_TYPE_A) {
        rec.value = dotted(r->Data.A.IpAddress);
      } else if (r->wType == DNS_TYPE_CNAME && r->Data.CNAME.pNameHost) {
        rec.cname = true;
        rec.value = dns_name_key(r->Data.CNAME.pNameHost);
      } else {
        continue;
      }
      answer.push_back(std::move(rec));
    }
    out = follow_answer(answer, host);
  }
  if (records) DnsFree_fn()(records, DnsFreeRecordList);
  return out;
}

}  // namespace

DnsOutcome dns_outcome_of_status(int32_t status) {
  switch (status) {
    case DNS_ERROR_RCODE_NAME_ERROR:  // NXDOMAIN
    case DNS_INFO_NO_RECORDS:         // the name is there, with no A record
    // A bad name, as Windows says it: ours were checked before they were
    // asked, so this is Wine's word for NXDOMAIN.
    case DNS_ERROR_INVALID_NAME:
      return DnsOutcome::no_address;
    case ERROR_TIMEOUT:
    case WSAETIMEDOUT:
    case DNS_ERROR_RECORD_TIMED_OUT:
      return DnsOutcome::timeout;
    default:
      // SERVFAIL, REFUSED, a broken packet, no server configured, a bad name.
      return DnsOutcome::error;
  }
}

DnsAnswer resolve_direct(const Text& host, int timeout_ms) {
  DnsAnswer out;
  if (dns_query_a(host, 0).empty()) {
    out.outcome = DnsOutcome::error;  // no name DNS can carry
    return out;
  }
  if (timeout_ms <= 0) return out;
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] {
      DnsAnswer answer = query(host);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->answer = std::move(answer);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    out.outcome = DnsOutcome::error;  // no thread to ask on
    return out;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return lookup->done; })) {
    return out;  // timeout
  }
  return std::move(lookup->answer);
}

}  // namespace probe_net
