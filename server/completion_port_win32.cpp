// The seam on Windows: each call goes straight to the system function,
// bound by name from its library at the first call.
#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "common/system_binding_win32.h"
#include "server/completion_port.h"
#include "server/completion_port_testing.h"

namespace cport {

// os() and get_completion cast between the two types in place, so the system writes straight into
// the caller's record. A size mismatch would let it run over the fields that follow.
static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED), "Overlapped must lay out as OVERLAPPED");
static_assert(sizeof(Socket) == sizeof(SOCKET));

namespace {

// WS2(bind) declares bind_fn, typed from the header's own prototype and bound to the export
// "bind". The leading :: keeps the lookup off cport's functions.
#define WS2(name) SystemFunction<decltype(&::name)> name##_fn{"ws2_32.dll", #name}
#define K32(name) SystemFunction<decltype(&::name)> name##_fn{"kernel32.dll", #name}

WS2(WSAStartup);
WS2(WSASocketA);
WS2(WSASetLastError);
WS2(inet_addr);
WS2(htons);
WS2(ntohs);
WS2(inet_ntoa);
WS2(bind);
WS2(listen);
WS2(closesocket);
WS2(WSARecv);
WS2(WSASend);
WS2(getsockname);
SystemFunction<decltype(&::AcceptEx)> AcceptEx_fn{"mswsock.dll", "AcceptEx"};
SystemFunction<decltype(&::GetAcceptExSockaddrs)> GetAcceptExSockaddrs_fn{"mswsock.dll", "GetAcceptExSockaddrs"};

K32(CreateIoCompletionPort);
K32(GetSystemInfo);
K32(CreateThread);
K32(CloseHandle);
K32(GetLastError);
K32(FormatMessageA);
K32(GetQueuedCompletionStatus);
K32(PostQueuedCompletionStatus);
K32(GetTickCount);
K32(TerminateThread);
K32(GetExitCodeThread);
K32(WaitForSingleObject);
K32(HeapCreate);
K32(HeapDestroy);
K32(HeapAlloc);
K32(HeapFree);
K32(HeapReAlloc);
// The headers make RtlMoveMemory a macro; the export is a plain function.
using MoveMemoryFn = void(WINAPI*)(void*, const void*, SIZE_T);
SystemFunction<MoveMemoryFn> RtlMoveMemory_fn{"kernel32.dll", "RtlMoveMemory"};

#undef WS2
#undef K32

OVERLAPPED* os(Overlapped* ov) { return reinterpret_cast<OVERLAPPED*>(ov); }

// CreateThread wants a stdcall entry; ours is a plain function.
struct ThreadStart {
  ThreadEntry entry;
  void* parameter;
};

DWORD WINAPI thread_trampoline(LPVOID p) {
  // Copied and freed before the entry runs, so a thread terminated inside its entry leaves no
  // start block behind.
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  return start.entry(start.parameter);
}

}  // namespace

bool network_startup() {
  WSADATA data;
  return WSAStartup_fn()(0x0002, &data) == 0;
}

namespace {
std::atomic<bool> g_socket_failing{false};
std::atomic<uint32_t> g_refused_sockets{0};
}  // namespace

void set_socket_creation_failing(bool failing) { g_socket_failing.store(failing); }
uint32_t refused_socket_creations() { return g_refused_sockets.load(); }

Socket socket_overlapped() {
  if (g_socket_failing.load(std::memory_order_relaxed)) {
    g_refused_sockets.fetch_add(1);
    // Sets the error a real shortage gives, so callers reading last_error() take their ordinary
    // failure path.
    WSASetLastError_fn()(WSAENOBUFS);
    return INVALID_SOCKET;
  }
  return WSASocketA_fn()(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

uint32_t inet_address(const char* text) { return inet_addr_fn()(text); }
uint16_t host_to_net16(uint16_t value) { return htons_fn()(value); }
uint16_t net_to_host16(uint16_t value) { return ntohs_fn()(value); }

const char* inet_text(uint32_t address) {
  in_addr a;
  a.s_addr = address;
  // The string lies in Winsock's own per-thread buffer, and the next call on the thread overwrites
  // it; a caller that keeps it must copy it.
  return inet_ntoa_fn()(a);
}

int bind_ipv4(Socket s, uint32_t address, uint16_t port_net) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  // Port and address arrive in network order and are stored unswapped: port 8080 (0x1F90) comes in
  // as 0x901F on a little-endian machine.
  sa.sin_port = port_net;
  sa.sin_addr.s_addr = address;
  return bind_fn()(s, reinterpret_cast<sockaddr*>(&sa), 16);
}

int listen_on(Socket s, int backlog) { return listen_fn()(s, backlog); }
int close_socket(Socket s) { return closesocket_fn()(s); }
int32_t socket_number(Socket s) { return static_cast<int32_t>(s); }

uint16_t local_port(Socket s) {
  sockaddr_in sa;
  int len = sizeof sa;
  if (getsockname_fn()(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs_fn()(sa.sin_port);
}

bool accept_ex(Socket listener, Socket accepted, void* buffer, uint32_t remote_length, Overlapped* ov) {
  DWORD received = 0;
  // With a receive length of 0 the accept completes on connection, without waiting for data. False
  // also covers an accept still pending, which issue_accept tells apart by last_error().
  return AcceptEx_fn()(listener, accepted, buffer, 0, 0, remote_length, &received, os(ov)) != FALSE;
}

void accept_ex_remote(const void* buffer, uint32_t remote_length, uint32_t* address, uint16_t* port_net) {
  sockaddr* local = nullptr;
  sockaddr* remote = nullptr;
  int local_len = 0;
  int remote_len = 0;
  // The lengths must match those accept_ex passed, since they locate the addresses in the buffer.
  GetAcceptExSockaddrs_fn()(const_cast<void*>(buffer), 0, 0, remote_length, &local, &local_len, &remote,
                            &remote_len);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  // Without a remote address the zeroed record stands, and the caller gets address 0 and port 0.
  if (remote) RtlMoveMemory_fn()(&sa, remote, 16);
  *address = sa.sin_addr.s_addr;
  *port_net = sa.sin_port;
}

int recv_overlapped(Socket s, uint8_t* buffer, uint32_t length, Overlapped* ov) {
  // The system copies the WSABUF array before returning.
  WSABUF buf{length, reinterpret_cast<CHAR*>(buffer)};
  DWORD received = 0;
  // WSARecv reads the flags as well as writing them, so they must start at 0.
  DWORD flags = 0;
  return WSARecv_fn()(s, &buf, 1, &received, &flags, os(ov), nullptr);
}

int send_overlapped(Socket s, const uint8_t* buffer, uint32_t length, Overlapped* ov) {
  WSABUF buf{length, reinterpret_cast<CHAR*>(const_cast<uint8_t*>(buffer))};
  DWORD sent = 0;
  return WSASend_fn()(s, &buf, 1, &sent, 0, os(ov), nullptr);
}

// The value is per thread and later calls may replace it, so read it straight after the failure,
// before any cleanup.
uint32_t last_error() { return GetLastError_fn()(); }

std::string error_text(uint32_t code) {
  char buffer[512];
  // No arguments are supplied, so inserts such as %1 must stay as text. A failed lookup returns 0
  // and gives an empty string; "Access is denied.\r\n" loses its line end below.
  DWORD n = FormatMessageA_fn()(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Handle create_io_completion_port(Socket s, Handle existing, uintptr_t key, uint32_t concurrency) {
  // A null `existing` makes a new port and ties the socket to it; otherwise the socket joins that
  // port and the concurrency is ignored.
  return CreateIoCompletionPort_fn()(reinterpret_cast<HANDLE>(s), existing, key, concurrency);
}

bool post_completion(Handle port, uint32_t bytes, uintptr_t key, Overlapped* ov) {
  return PostQueuedCompletionStatus_fn()(port, bytes, key, os(ov)) != FALSE;
}

bool get_completion(Handle port, uint32_t* bytes, uintptr_t* key, Overlapped** ov, uint32_t timeout_ms) {
  DWORD n = 0;
  ULONG_PTR k = 0;
  OVERLAPPED* o = nullptr;
  // On false, a non-null record means a failed operation was dequeued, and its context still needs
  // handling; a null one means nothing was, as after a time-out.
  BOOL ok = GetQueuedCompletionStatus_fn()(port, &n, &k, &o, timeout_ms);
  *bytes = n;
  *key = k;
  *ov = reinterpret_cast<Overlapped*>(o);
  return ok != FALSE;
}

bool close_handle(Handle h) { return CloseHandle_fn()(h) != FALSE; }

// No flags and no maximum: the heap serializes its calls, so threads may share it, and it grows on
// demand.
Handle heap_create() { return HeapCreate_fn()(0, 0, 0); }
bool heap_destroy(Handle heap) { return HeapDestroy_fn()(heap) != FALSE; }
void* heap_alloc(Handle heap, size_t size) { return HeapAlloc_fn()(heap, HEAP_ZERO_MEMORY, size); }
bool heap_free(Handle heap, void* block) { return HeapFree_fn()(heap, 0, block) != FALSE; }
void* heap_realloc(Handle heap, void* block, size_t size) {
  // The block may move, and only the added bytes are zeroed. On null the old block is still valid
  // and still the caller's.
  return HeapReAlloc_fn()(heap, HEAP_ZERO_MEMORY, block, size);
}

Handle thread_create(ThreadEntry entry, void* parameter) {
  auto* start = new (std::nothrow) ThreadStart{entry, parameter};
  if (!start) return nullptr;
  HANDLE h = CreateThread_fn()(nullptr, 0, thread_trampoline, start, 0, nullptr);
  // Once the thread exists, the trampoline owns the block; only a failed creation frees it here.
  if (!h) delete start;
  return h;
}

bool thread_exit_code(Handle thread, uint32_t* code) {
  DWORD c = 0;
  BOOL ok = GetExitCodeThread_fn()(thread, &c);
  *code = c;
  return ok != FALSE;
}

// The thread gets no chance to clean up: locks it holds stay held.
bool thread_terminate(Handle thread, uint32_t code) { return TerminateThread_fn()(thread, code) != FALSE; }

uint32_t processor_count() {
  SYSTEM_INFO info;
  GetSystemInfo_fn()(&info);
  return info.dwNumberOfProcessors;
}

// Wraps to 0 after 2^32 ms, about 49.7 days, so compare times by signed difference, as ticks_until
// does.
uint32_t tick_count() { return GetTickCount_fn()(); }

// A process's own handle is never signaled while it runs, so the wait lasts the full time-out.
void pause_ms(uint32_t milliseconds) { WaitForSingleObject_fn()(GetCurrentProcess(), milliseconds); }

void copy_memory(void* to, const void* from, size_t length) { RtlMoveMemory_fn()(to, from, length); }

}  // namespace cport
