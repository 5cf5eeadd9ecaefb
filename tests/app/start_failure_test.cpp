// A failed Start says why: the fixed line with the real port, then one line
// naming the cause, and (for an address in use) the process that holds it,
// found through the system's own table.
#include "app/start_failure.h"

#include <gtest/gtest.h>

#include "server/socket_errors.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>

#include "server/completion_port.h"

namespace {

// Spelled out in full, unlike the text that NamesTheCause assembles around the port, so a change
// to the wording for port 80 shows up on its own.
const Text FIXED_80 = "Tovrendi启动失败....请检查是否被防火墙阻止了端口监听/本地80端口被占用";

struct Case {
  const char* name;
  StartFailureFacts facts;
  Text expected;  // after the fixed line; empty: the fixed line alone
};

// The defaults describe the plainest failure: port 80, no holder found and no text from the
// system. A row states just what differs.
StartFailureFacts facts(uint32_t code, int32_t port = 80, std::optional<PortHolder> holder = std::nullopt,
                        Text system_text = "") {
  StartFailureFacts f;
  f.error_code = code;
  f.address = "127.0.0.249";
  f.port = port;
  f.holder = std::move(holder);
  f.system_text = std::move(system_text);
  return f;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StartFailureText : public ::testing::TestWithParam<Case> {};

TEST_P(StartFailureText, NamesTheCause) {
  const Case& c = GetParam();
  const Text fixed = "Tovrendi启动失败....请检查是否被防火墙阻止了端口监听/本地" + int_to_text(c.facts.port) + "端口被占用";
  // The cause goes on a second line after CR LF; without a cause there is no trailing line break
  // either.
  EXPECT_EQ(start_failure_text(c.facts), c.expected.empty() ? fixed : fixed + "\r\n" + c.expected);
}

// A holder with PID 0 and no holder at all give the same sentence, since neither names a process.
// A holder with a PID but no name drops the parentheses. Errors without a sentence of their own
// show the system's text, or a general phrase, followed by the code.
const Case CASES[] = {
    {"no_error_code_keeps_the_fixed_text_alone", facts(0), ""},
    {"permission", facts(cport::WSAEACCES_CODE), "原因:没有在127.0.0.249:80监听的权限(" + needed_rights_text() + ")"},
    {"in_use_by_a_named_process", facts(cport::WSAEADDRINUSE_CODE, 80, PortHolder{1234, "nginx"}), "原因:127.0.0.249:80已被PID 1234 (nginx)占用"},
    {"in_use_by_a_process_whose_name_is_unreadable", facts(cport::WSAEADDRINUSE_CODE, 80, PortHolder{77, ""}),
     "原因:127.0.0.249:80已被PID 77占用"},
    {"in_use_by_someone_we_may_not_see", facts(cport::WSAEADDRINUSE_CODE, 80, PortHolder{0, ""}), "原因:127.0.0.249:80已被其他程序占用"},
    {"in_use_but_no_listener_listed", facts(cport::WSAEADDRINUSE_CODE), "原因:127.0.0.249:80已被其他程序占用"},
    {"the_real_port_everywhere", facts(cport::WSAEADDRINUSE_CODE, 8090, PortHolder{9, "x"}), "原因:127.0.0.249:8090已被PID 9 (x)占用"},
    {"address_not_available", facts(cport::WSAEADDRNOTAVAIL_CODE), "原因:本机没有地址127.0.0.249"},
    {"other_error_gives_the_system_text", facts(cport::WSAENOBUFS_CODE, 80, std::nullopt, "No buffer space available"),
     "原因:No buffer space available (10055)"},
    {"other_error_without_a_text", facts(cport::WSAENOBUFS_CODE), "原因:系统错误 (10055)"},
};

INSTANTIATE_TEST_SUITE_P(Table, StartFailureText, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartFailure, TheFixedLineIsUnchangedForPort80) {
  EXPECT_EQ(start_failure_text(facts(0)), FIXED_80);
}

TEST(StartFailure, SystemTextOfAnUnlistedErrorIsOneLine) {
  // Natively a cause with no start text of its own: no buffer space
  // (WSAENOBUFS, from ENOBUFS). On Windows any system code goes through
  // FormatMessage; Wine's table lacks the Winsock texts, so a plain one
  // (not enough memory).
#ifdef _WIN32
  const uint32_t code = 8;
#else
  const uint32_t code = cport::WSAENOBUFS_CODE;
#endif
  // Makes sure the chosen code really is one without its own sentence; otherwise the system text
  // would not be what a user sees.
  EXPECT_EQ(start_cause(code), StartCause::other);
  const Text text = cport::error_text(code);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
}

// --- the holder, found by the platform ------------------------------------

#ifdef _WIN32
using sock_t = SOCKET;
void close_sock(sock_t s) { closesocket(s); }
uint32_t own_pid() { return GetCurrentProcessId(); }
#else
using sock_t = int;
void close_sock(sock_t s) { ::close(s); }
uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }
#endif

// A listener of this process on `address` (127.0.0.1 unless told) and a
// port of the system's choice.
struct Listener {
  sock_t s;
  uint16_t port = 0;
  explicit Listener(uint32_t address = INADDR_LOOPBACK) {
#ifdef _WIN32
    // A function-local static runs its initialiser once, so Winsock is started by the first
    // listener and not again by later ones.
    static bool ready = [] {
      WSADATA d;
      return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)ready;
#endif
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Zeroed, so the port is 0 and bind lets the system pick a free one; getsockname below reads
    // back which it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(s, 1);
#ifdef _WIN32
    // Winsock takes the length as an int and POSIX as a socklen_t, and the pointer passed below
    // must match.
    int len = sizeof sa;
#else
    socklen_t len = sizeof sa;
#endif
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    // If getsockname fails, sa still holds port 0, which the tests using the port for a lookup
    // assert against first.
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close_sock(s); }
};

TEST(PortHolder, ThisProcessIsFoundHoldingItsListener) {
  Listener l;
  ASSERT_NE(l.port, 0);
  // The address is passed in network byte order and the port in host byte order, as Listener
  // stores it.
  auto holder = find_port_holder(htonl(INADDR_LOOPBACK), l.port);
  ASSERT_TRUE(holder.has_value());
#ifdef _WIN32
  // Wine lists the socket but not its owner (PID 0); Windows names it.
  if (holder->pid == 0) {
    EXPECT_TRUE(holder->name.empty());
  } else {
    EXPECT_EQ(holder->pid, own_pid());
    // The name is compared with a direct lookup of this process, so the two paths to a name must
    // agree.
    EXPECT_EQ(holder->name, process_name_of(own_pid()));
  }
  EXPECT_EQ(process_name_of(own_pid()), "start_failure_test.exe");
#else
  EXPECT_EQ(holder->pid, own_pid());
  EXPECT_EQ(holder->name, process_name_of(own_pid()));
  EXPECT_EQ(holder->name, "start_failure_t");  // comm: the first 15 bytes of the name
#endif
  // Another address on the same port is not held by it.
  EXPECT_FALSE(find_port_holder(htonl(0x7F0000F9), l.port).has_value());
}

// A wildcard listener conflicts with a bind to one particular address, so the lookup must report
// it although the addresses differ.
TEST(PortHolder, AListenerOnEveryAddressHoldsOurAddressToo) {
  Listener l(INADDR_ANY);
  ASSERT_NE(l.port, 0);
  auto holder = find_port_holder(htonl(0x7F0000F9), l.port);  // 127.0.0.249
  ASSERT_TRUE(holder.has_value());
  // Wine lists no owners (PID 0), Windows and Linux do.
  if (holder->pid != 0) {
    EXPECT_EQ(holder->pid, own_pid());
  }
#ifndef _WIN32
  // Stricter than the check above: here a PID of 0 is a failure too.
  EXPECT_EQ(holder->pid, own_pid());
#endif
}

TEST(PortHolder, AFreePortHasNoHolder) {
  uint16_t port;
  {
    // The inner scope closes the listener before the lookup. It never had a connection, so nothing
    // lingers on the port.
    Listener l;
    port = l.port;
  }
  EXPECT_FALSE(find_port_holder(htonl(INADDR_LOOPBACK), port).has_value());
}

#ifdef _WIN32
TEST(PortHolder, Pid4IsNamedAsTheSystemsHttpService) {
  EXPECT_EQ(process_name_of(4), "系统的HTTP服务:IIS或其他使用HTTP.sys的程序");
}
#else
// One text in the layout of /proc/net/tcp, or of tcp6 when v6 is set, with the sockets expected
// from it in the order of its lines.
struct ProcCase {
  const char* name;
  std::string text;
  bool v6;
  std::vector<ListeningSocket> expected;
};

// The column heading that opens the kernel's table; it must not be taken for a socket.
const std::string TCP_HEAD =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string TCP6_HEAD =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// Builds an address in network byte order from its four parts, the form the parsed sockets are
// compared in.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return htonl((a << 24) | (b << 16) | (c << 8) | d); }

void PrintTo(const ProcCase& c, std::ostream* os) { *os << c.name; }

class ProcNetTcp : public ::testing::TestWithParam<ProcCase> {};

TEST_P(ProcNetTcp, ListsTheListeners) {
  EXPECT_EQ(parse_listening_sockets(GetParam().text, GetParam().v6), GetParam().expected);
}

// Ports are in hex, so 0050 is 80 and 1F90 is 8080, and state 0A is a listener while 01 is an
// established connection. Addresses are printed as 32-bit words in the machine's byte order, so on
// a little-endian machine F900007F is 127.0.0.249. In the tcp6 case the wildcard becomes address 0
// and the mapped address its IPv4 part, while the third line is the IPv6 loopback, which cannot
// hold an IPv4 address and is left out.
const ProcCase PROC_CASES[] = {
    {"listener_on_127_0_0_249_port_80",
     TCP_HEAD + "   0: F900007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 "
                "0000000000000000 100 0 0 10 0\n",
     false, {{ip(127, 0, 0, 249), 80, 4242}}},
    {"wildcard_and_an_established_one_that_is_skipped",
     TCP_HEAD + "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 17 1 x\n" +
         "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 18 1 x\n",
     false, {{0, 8080, 17}}},
    {"ipv6_wildcard_and_v4_mapped_count_ipv6_proper_does_not",
     TCP6_HEAD +
         "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000     0        0 31 1 x\n" +
         "   1: 0000000000000000FFFF0000F900007F:0051 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000     0        0 32 1 x\n" +
         "   2: 00000000000000000000000001000000:0052 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000     0        0 33 1 x\n",
     true, {{0, 80, 31}, {ip(127, 0, 0, 249), 81, 32}}},
    {"garbage_lines_are_skipped", TCP_HEAD + "nonsense\n   0: zz:0050 00000000:0000 0A a b c d e f\n", false, {}},
    {"empty", "", false, {}},
};

// Built only where /proc exists in this form, together with the parser cases above; the Windows
// branch has its own test instead.
INSTANTIATE_TEST_SUITE_P(Table, ProcNetTcp, ::testing::ValuesIn(PROC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
