// An answer is taken only when it is whole, well-formed and about the name
// asked; anything else ends as an error (or is ignored when it is not an
// answer to our query), and no message makes the reader loop or read past
// its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/dns_message.h"

using namespace probe_net;

namespace {

constexpr uint16_t ID = 0x1234;
const std::string HOST = "st.dl.example";

std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// Each label goes out behind its length byte and a zero byte ends the name, so "end.example"
// becomes 3 "end" 7 "example" 0, 13 bytes. Lengths are not checked here; a label must stay within
// 63 bytes to be read as one.
std::string name(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += static_cast<char>(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

std::string question(const std::string& host = HOST) { return name(host) + u16(1) + u16(1); }

// The counts are taken as given and not from what is appended later, so a case can announce two
// records and send one. The authority and additional counts stay 0.
std::string header(unsigned flags, unsigned an, unsigned qd = 1, unsigned id = ID) {
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(0) + u16(0);
}

// The two top bits of 0xc00c mark a compression pointer and the rest is 12, the length of
// header(). It names the host only while the question directly follows the header.
const std::string HERE = "\xc0\x0c";  // the question's name, at offset 12

// Type 1, class 1 and a TTL of 60 seconds. The length field follows the data given, so five bytes
// make a record that is consistent in itself but no IPv4 address. The TTL literal needs its
// explicit length, or its first zero byte would end it.
std::string a_rr(const std::string& owner, const std::string& four) {
  return owner + u16(1) + u16(1) + std::string("\0\0\0\x3c", 4) + u16(four.size()) + four;
}
// `target` must already be in wire form, from name() or a pointer; a dotted string would be read
// as length bytes.
std::string cname_rr(const std::string& owner, const std::string& target) {
  return owner + u16(5) + u16(1) + std::string("\0\0\0\x3c", 4) + u16(target.size()) + target;
}

const std::string ADDR = std::string("\x7f\x00\x00\x0b", 4);  // 127.0.0.11

std::string ok_answer() { return header(0x8180, 1) + question() + a_rr(HERE, ADDR); }

struct Case {
  const char* what;
  std::string message;
  DnsOutcome outcome;
  bool truncated = false;
  bool foreign = false;
};

// In the flag words the top bit marks an answer, 0x0200 marks truncation and the low four bits are
// the response code: 0x8183 carries 3 (NXDOMAIN), 0x8182 carries 2 and 0x8185 carries 5.
std::vector<Case> cases() {
  const std::string q = question();
  // Where the first record's owner name starts. HOST takes 15 bytes on the wire and its type and
  // class 4 more, so this is 12 + 19 = 31. A pointer to 31 placed there points to itself, and one
  // to 33 points just past its own two bytes.
  const size_t after_q = 12 + q.size();
  std::vector<Case> c = {
      {"one A record", ok_answer(), DnsOutcome::found},
      {"NXDOMAIN", header(0x8183, 0) + q, DnsOutcome::no_address},
      {"no record", header(0x8180, 0) + q, DnsOutcome::no_address},
      {"SERVFAIL", header(0x8182, 0) + q, DnsOutcome::error},
      {"REFUSED", header(0x8185, 0) + q, DnsOutcome::error},
      {"truncated: ask over TCP", header(0x8380, 0) + q, DnsOutcome::error, true},
      {"another id: not ours", header(0x8180, 1, 1, ID + 1) + q + a_rr(HERE, ADDR), DnsOutcome::error, false, true},
      {"a query, not an answer", header(0x0100, 0) + q, DnsOutcome::error, false, true},
      {"shorter than a header", ok_answer().substr(0, 11), DnsOutcome::error},
      {"cut inside the record", ok_answer().substr(0, ok_answer().size() - 2), DnsOutcome::error},
      {"more records counted than sent", header(0x8180, 2) + q + a_rr(HERE, ADDR), DnsOutcome::error},
      {"the question of another name", header(0x8180, 1) + question("other.example") + a_rr(HERE, ADDR),
       DnsOutcome::error},
      {"two questions", header(0x8180, 0, 2) + q + q, DnsOutcome::error},
      {"NXDOMAIN for another name", header(0x8183, 0) + question("other.example"), DnsOutcome::error},
      {"an A record of another name", header(0x8180, 1) + q + a_rr(name("other.example"), ADDR), DnsOutcome::error},
      {"an A record of five bytes", header(0x8180, 1) + q + a_rr(HERE, ADDR + "x"), DnsOutcome::error},
      {"a pointer to itself", header(0x8180, 1) + q + a_rr(u16(0xC000 | after_q), ADDR), DnsOutcome::error},
      {"a label, then a pointer back to it",
       header(0x8180, 1) + q + a_rr("\x03" "abc" + u16(0xC000 | after_q), ADDR), DnsOutcome::error},
      {"a pointer forward", header(0x8180, 1) + q + a_rr(u16(0xC000 | (after_q + 2)) + name("x"), ADDR),
       DnsOutcome::error},
      {"a pointer past the end", header(0x8180, 1) + q + a_rr(u16(0xC000 | 0x3fff), ADDR), DnsOutcome::error},
      {"an old label type", header(0x8180, 1) + q + a_rr("\x41", ADDR), DnsOutcome::error},
      {"the name asked in capitals", header(0x8180, 1) + q + a_rr(name("ST.DL.Example"), ADDR), DnsOutcome::found},
      {"a CNAME chain", header(0x8180, 2) + q + cname_rr(HERE, name("end.example")) + a_rr(name("end.example"), ADDR),
       DnsOutcome::found},
      {"a CNAME whose end has no address", header(0x8180, 1) + q + cname_rr(HERE, name("end.example")),
       DnsOutcome::no_address},
      {"a CNAME loop", header(0x8180, 2) + q + cname_rr(HERE, name("b.example")) + cname_rr(name("b.example"), name(HOST)),
       DnsOutcome::error},
      {"a CNAME whose target runs past its data",
       header(0x8180, 1) + q + HERE + u16(5) + u16(1) + std::string("\0\0\0\x3c", 4) + u16(2) + name("end.example"),
       DnsOutcome::error},
  };
  // A name of 256 bytes on the wire: 4 labels of 63 and one of 0.
  std::string long_name;
  // Each label has the greatest length a label may have, so the total is what must get the name
  // refused.
  for (int i = 0; i < 4; ++i) long_name += "\x3f" + std::string(63, 'a');
  long_name += '\0';
  c.push_back({"a name over 255 bytes", header(0x8180, 1) + q + a_rr(long_name, ADDR), DnsOutcome::error});
  // Other types and classes are stepped over, not taken.
  c.push_back({"a TXT record before the A record",
               header(0x8180, 2) + q + HERE + u16(16) + u16(1) + std::string("\0\0\0\x3c", 4) + u16(3) + "\x02hi" +
                   a_rr(HERE, ADDR),
               DnsOutcome::found});
  return c;
}

}  // namespace

TEST(DnsAnswer, OnlyAWholeAnswerAboutOurNameCounts) {
  for (const Case& c : cases()) {
    const DnsRead r = read_dns_answer(c.message, HOST, ID);
    EXPECT_EQ(static_cast<int>(r.answer.outcome), static_cast<int>(c.outcome)) << c.what;
    EXPECT_EQ(r.truncated, c.truncated) << c.what;
    EXPECT_EQ(r.foreign, c.foreign) << c.what;
    // An outcome other than found must leave the address list empty, so a caller cannot pick up an
    // address from a message that was refused halfway.
    if (c.outcome == DnsOutcome::found) {
      ASSERT_EQ(r.answer.addresses.size(), 1u) << c.what;
      EXPECT_EQ(r.answer.addresses[0], "127.0.0.11") << c.what;
    } else {
      EXPECT_TRUE(r.answer.addresses.empty()) << c.what;
    }
  }
}

TEST(DnsAnswer, EveryCutOfAnAnswerEndsWithoutReadingPastIt) {
  // Each prefix of a good answer with a CNAME chain is a broken one.
  const std::string whole = header(0x8180, 2) + question() + cname_rr(HERE, name("end.example")) +
                            a_rr(name("end.example"), ADDR);
  for (size_t n = 0; n < whole.size(); ++n) {
    // The view ends at n, but the memory behind it still holds the rest of the good answer. A
    // reader that ran past the end could therefore come back with found, and the check would show
    // it.
    const DnsRead r = read_dns_answer(std::string_view(whole.data(), n), HOST, ID);
    EXPECT_NE(r.answer.outcome, DnsOutcome::found) << n;
  }
  // The whole message must succeed, or the prefixes above could be failing for some reason other
  // than the cut.
  EXPECT_EQ(read_dns_answer(whole, HOST, ID).answer.outcome, DnsOutcome::found);
}

TEST(DnsAnswer, ChainsAreFollowedUpToTheirLimit) {
  // Each record is owner, whether it is a CNAME, and value. `length` CNAMEs lead from HOST to the
  // one address at the end, so a chain of exactly MAX_CNAME_HOPS is still found and one hop more
  // is an error.
  for (const int length : {20, MAX_CNAME_HOPS, MAX_CNAME_HOPS + 1}) {
    std::vector<DnsRecord> records;
    std::string from = HOST;
    for (int i = 0; i < length; ++i) {
      // Appended, not joined to a literal: GCC 12 warns on that join.
      std::string to = "c";
      to += std::to_string(i);
      to += ".example";
      records.push_back({from, true, to});
      from = to;
    }
    records.push_back({from, false, "127.0.0.11"});
    const DnsAnswer a = follow_answer(records, HOST);
    EXPECT_EQ(a.outcome, length <= MAX_CNAME_HOPS ? DnsOutcome::found : DnsOutcome::error) << length;
  }
}

TEST(DnsAnswer, ThousandsOfAddressesKeepOnlyTheFirstFew) {
  std::vector<DnsRecord> records;
  for (int i = 0; i < 4000; ++i) {
    std::string address = "127.1.0.";
    address += std::to_string(i % 250);
    records.push_back({HOST, false, address});
  }
  const DnsAnswer a = follow_answer(records, HOST);
  EXPECT_EQ(a.outcome, DnsOutcome::found);
  EXPECT_EQ(a.addresses.size(), MAX_DNS_ADDRESSES);
  // The kept addresses start with the first record's, so the surplus is dropped from the end of
  // the list.
  EXPECT_EQ(a.addresses[0], "127.1.0.0");
}

TEST(DnsQuery, OnlyNamesDnsCanCarryAreAsked) {
  const Bytes q = dns_query_a("st.dl.example.", ID);
  // The final dot of the host is dropped: the expected question is built from HOST, which has
  // none. The flags 0x0100 ask for recursion.
  EXPECT_EQ(q, header(0x0100, 0).substr(0, 2) + std::string("\x01\x00", 2) + u16(1) + u16(0) + u16(0) + u16(0) +
                   question());
  for (const char* bad : {"", ".", "a..b", "a b.example", "tab\t.example"}) EXPECT_TRUE(dns_query_a(bad, ID).empty()) << bad;
  EXPECT_TRUE(dns_query_a(std::string(64, 'a') + ".example", ID).empty()) << "a label over 63 bytes";
  EXPECT_FALSE(dns_query_a(std::string(63, 'a') + ".example", ID).empty());
  // Units of 8 bytes grow the string to 256, and the cut to 254 ends inside a label, "abcdef". No
  // label is empty or too long, so the total length is what gets the name refused.
  std::string long_host;
  while (long_host.size() < 254) long_host += "abcdefg.";
  EXPECT_TRUE(dns_query_a(long_host.substr(0, 254), ID).empty()) << "over 253 bytes";
}
