#include "probe/dns_message.h"

#include <algorithm>

namespace probe_net {

namespace {

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_CNAME = 5;
constexpr uint16_t CLASS_IN = 1;
constexpr size_t HEADER = 12;
constexpr size_t MAX_NAME = 255;  // on the wire, length bytes and final zero included

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A byte a name we compare may hold: printable ASCII but the dot, which
// would make two labels of one.
bool plain_label_byte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '.'; }

// Reads the message as a cursor that never steps outside it.
class Reader {
 public:
  explicit Reader(std::string_view m) : m_(m) {}
  size_t size() const { return m_.size(); }
  bool u8(size_t at, uint8_t& out) const {
    if (at >= m_.size()) return false;
    out = static_cast<uint8_t>(m_[at]);
    return true;
  }
  bool u16(size_t at, uint16_t& out) const {
    if (at + 2 > m_.size() || at + 2 < at) return false;
    out = static_cast<uint16_t>((static_cast<uint8_t>(m_[at]) << 8) | static_cast<uint8_t>(m_[at + 1]));
    return true;
  }

  // The name at `pos`, lower case and dotted; `pos` moves past the name's
  // own bytes (up to its first pointer). A pointer must point before the
  // stretch of labels it ends, so every jump lands earlier than the last
  // and a loop cannot form. A label with a byte we never compare by makes
  // the name one that matches nothing (it starts with a NUL).
  bool name(size_t& pos, Text& out) const {
    out.clear();
    size_t at = pos;
    size_t stretch_start = pos;
    bool jumped = false;
    size_t wire = 1;  // the final zero
    bool odd = false;
    for (;;) {
      uint8_t len = 0;
      if (!u8(at, len)) return false;
      if ((len & 0xC0) == 0xC0) {
        uint8_t low = 0;
        if (!u8(at + 1, low)) return false;
        const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | low;
        if (target >= stretch_start) return false;
        if (!jumped) pos = at + 2;
        jumped = true;
        at = stretch_start = target;
        continue;
      }
      if (len & 0xC0) return false;  // the two label types nobody uses
      if (len == 0) {
        if (!jumped) pos = at + 1;
        break;
      }
      wire += len + 1u;
      if (wire > MAX_NAME || at + 1 + len > m_.size()) return false;
      if (!out.empty()) out += '.';
      for (size_t i = at + 1; i <= at + len; ++i) {
        const auto c = static_cast<unsigned char>(m_[i]);
        if (!plain_label_byte(c)) odd = true;
        out += lower_ascii(static_cast<char>(c));
      }
      at += 1u + len;
    }
    if (odd) out.insert(out.begin(), '\0');
    return true;
  }

 private:
  std::string_view m_;
};

DnsAnswer outcome_only(DnsOutcome o) {
  DnsAnswer a;
  a.outcome = o;
  return a;
}

Text dotted(std::string_view four) {
  Text t;
  for (size_t i = 0; i < 4; ++i) {
    if (i) t += '.';
    t += std::to_string(static_cast<uint8_t>(four[i]));
  }
  return t;
}

}  // namespace

Text dns_name_key(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  Text t(name);
  std::transform(t.begin(), t.end(), t.begin(), lower_ascii);
  return t;
}

Bytes dns_query_a(std::string_view host, uint16_t id) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return {};
  Bytes q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += '\x01';  // recursion desired
  q += '\x00';
  q.append("\x00\x01\x00\x00\x00\x00\x00\x00", 8);  // one question
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return {};
    q += static_cast<char>(len);
    for (size_t i = start; i < dot; ++i) {
      if (!plain_label_byte(static_cast<unsigned char>(host[i]))) return {};
      q += host[i];
    }
    start = dot + 1;
  }
  q += '\x00';
  q.append("\x00\x01\x00\x01", 4);  // A, IN
  return q;
}

DnsRead read_dns_answer(std::string_view message, std::string_view host, uint16_t id) {
  DnsRead r;
  r.answer.outcome = DnsOutcome::error;
  const Reader m(message);
  uint16_t got_id = 0, flags = 0, qd = 0, an = 0;
  if (!m.u16(0, got_id) || !m.u16(2, flags) || !m.u16(4, qd) || !m.u16(6, an) || message.size() < HEADER) {
    // Too short to say whose it is: a broken answer from the server asked.
    return r;
  }
  if (got_id != id || !(flags & 0x8000)) {
    r.foreign = true;
    return r;
  }
  if (((flags >> 11) & 0xF) != 0) return r;  // not a standard query's answer
  // Whose question it answers comes first: an answer for another name is
  // no answer about ours, whatever its code.
  size_t pos = HEADER;
  Text qname;
  uint16_t qtype = 0, qclass = 0;
  if (qd != 1 || !m.name(pos, qname) || !m.u16(pos, qtype) || !m.u16(pos + 2, qclass)) return r;
  pos += 4;
  if (qname != dns_name_key(host) || qtype != TYPE_A || qclass != CLASS_IN) return r;
  if (flags & 0x0200) {
    r.truncated = true;
    return r;
  }
  switch (flags & 0xF) {
    case 0: break;
    case 3: r.answer.outcome = DnsOutcome::no_address; return r;  // no such name
    default: return r;  // SERVFAIL, REFUSED and the rest
  }
  std::vector<DnsRecord> records;
  records.reserve(std::min<size_t>(an, 64));
  for (uint16_t i = 0; i < an; ++i) {
    DnsRecord rec;
    uint16_t type = 0, cls = 0, rdlen = 0;
    if (!m.name(pos, rec.owner) || !m.u16(pos, type) || !m.u16(pos + 2, cls) || !m.u16(pos + 8, rdlen)) return r;
    pos += 10;
    const size_t rdata = pos;
    if (rdata + rdlen > message.size()) return r;
    pos += rdlen;
    if (cls != CLASS_IN) continue;
    if (type == TYPE_A) {
      if (rdlen != 4) return r;
      rec.value = dotted(message.substr(rdata, 4));
    } else if (type == TYPE_CNAME) {
      size_t at = rdata;
      if (!m.name(at, rec.value) || at != rdata + rdlen) return r;
      rec.cname = true;
    } else {
      continue;  // signatures and the like: not ours to read
    }
    records.push_back(std::move(rec));
  }
  r.answer = follow_answer(records, host);
  return r;
}

DnsAnswer follow_answer(const std::vector<DnsRecord>& answer, std::string_view host) {
  if (answer.empty()) return outcome_only(DnsOutcome::no_address);
  Text name = dns_name_key(host);
  if (std::none_of(answer.begin(), answer.end(), [&](const DnsRecord& r) { return r.owner == name; })) {
    return outcome_only(DnsOutcome::error);
  }
  for (int hop = 0; hop <= MAX_CNAME_HOPS; ++hop) {
    DnsAnswer found;
    const DnsRecord* next = nullptr;
    for (const DnsRecord& r : answer) {
      if (r.owner != name) continue;
      if (!r.cname) {
        if (found.addresses.size() < MAX_DNS_ADDRESSES) found.addresses.push_back(r.value);
      } else if (!next) {
        next = &r;
      }
    }
    if (!found.addresses.empty()) {
      found.outcome = DnsOutcome::found;
      return found;
    }
    if (!next) return outcome_only(DnsOutcome::no_address);
    name = next->value;
  }
  return outcome_only(DnsOutcome::error);
}

}  // namespace probe_net
