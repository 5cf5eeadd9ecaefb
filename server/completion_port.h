// What the server needs of the platform, in the shape of the Win32 calls it
// makes. completion_port_win32.cpp passes each call through to the function
// bound by name; natively, completion_port_posix_queue.cpp and its parts
// (completion_port_posix.h names them) are our own completion port over
// epoll that behaves the same way as far as the server can tell:
//  - an operation is tried at once with a non-blocking call and otherwise
//    waits for readiness; either way its result arrives as a packet in the
//    port's queue, even when it finished at once;
//  - a posted packet is a packet like any other;
//  - closing a socket completes its pending operations with an error;
//  - a zero-byte receive means the peer closed its side.
// Portable code includes this header, never <windows.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/socket_errors.h"

namespace cport {

using Socket = uintptr_t;  // SOCKET on Windows; our own socket record natively
inline constexpr Socket INVALID_SOCKET_VALUE = ~Socket(0);
using Handle = void*;  // a port, a thread or a heap

// Layout of OVERLAPPED: 20 bytes on 32-bit Windows, natural sizes natively.
struct Overlapped {
  uintptr_t internal;
  uintptr_t internal_high;
  uint32_t offset;
  uint32_t offset_high;
  void* event;
};

inline constexpr uint32_t STILL_ACTIVE_CODE = 259;
inline constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFF;
inline constexpr int SOCKET_FAILED = -1;  // SOCKET_ERROR
// The most operations one wait for readiness finishes for a thread on the
// native port (a Windows dequeue gives one): the thread keeps them and
// takes them in its next dequeues, so a worker that lends a buffer to each
// before it gives the first back needs this many.
inline constexpr int MOST_PACKETS_PER_ROUND = 16;

// Windows Sockets 2.0 start-up; true when it succeeded.
bool network_startup();

// An overlapped IPv4 TCP socket (WSASocketA with WSA_FLAG_OVERLAPPED).
Socket socket_overlapped();
// inet_addr: network byte order; 0xFFFFFFFF for a text it rejects.
uint32_t inet_address(const char* text);
uint16_t host_to_net16(uint16_t value);
uint16_t net_to_host16(uint16_t value);
// inet_ntoa of an address in network byte order.
const char* inet_text(uint32_t address);
// bind to a 16-byte sockaddr_in; 0 or SOCKET_FAILED.
int bind_ipv4(Socket s, uint32_t address, uint16_t port_net);
int listen_on(Socket s, int backlog);
int close_socket(Socket s);
// The number the system knows the socket by (SOCKET value, or the fd).
int32_t socket_number(Socket s);
// The bound port in host byte order (tests bind port 0); 0 on failure.
uint16_t local_port(Socket s);

// AcceptEx with no receive data, no local address and `remote_length`
// bytes of `buffer` for the remote address. True when it completed at once.
bool accept_ex(Socket listener, Socket accepted, void* buffer, uint32_t remote_length, Overlapped* ov);
// GetAcceptExSockaddrs with the same lengths; fills the 16-byte sockaddr_in
// fields of the peer (network byte order).
void accept_ex_remote(const void* buffer, uint32_t remote_length, uint32_t* address, uint16_t* port_net);
// WSARecv / WSASend of one buffer; 0 or SOCKET_FAILED (see last_error).
int recv_overlapped(Socket s, uint8_t* buffer, uint32_t length, Overlapped* ov);
int send_overlapped(Socket s, const uint8_t* buffer, uint32_t length, Overlapped* ov);
// The calling thread's last error (GetLastError). Natively a system error
// becomes the Windows Sockets code for the same cause (socket_errors.h);
// one Windows has no code for becomes WSASYSCALLFAILURE.
uint32_t last_error();
// The system's own text for a last_error() code (FormatMessage on Windows,
// strerror natively), without a line break; empty when there is none.
std::string error_text(uint32_t code);

// CreateIoCompletionPort: with a null `existing` port creates one; in both
// cases associates `s` with it under `key`. Null on failure.
// A new port lets no more than `concurrency` threads run at once (0: as
// many as there are processors); a thread that blocks lets another run.
Handle create_io_completion_port(Socket s, Handle existing, uintptr_t key, uint32_t concurrency = 0);
bool post_completion(Handle port, uint32_t bytes, uintptr_t key, Overlapped* ov);
// GetQueuedCompletionStatus: false with *ov null when nothing was dequeued
// (time-out); false with *ov set for a failed operation.
bool get_completion(Handle port, uint32_t* bytes, uintptr_t* key, Overlapped** ov, uint32_t timeout_ms);
// Closes a port or a thread handle.
bool close_handle(Handle h);

// A private, serialized heap; every block starts zeroed.
Handle heap_create();
bool heap_destroy(Handle heap);
void* heap_alloc(Handle heap, size_t size);
bool heap_free(Handle heap, void* block);
void* heap_realloc(Handle heap, void* block, size_t size);

using ThreadEntry = uint32_t (*)(void* parameter);
// Starts at once; null when the thread cannot be created.
Handle thread_create(ThreadEntry entry, void* parameter);
// STILL_ACTIVE_CODE while the thread runs.
bool thread_exit_code(Handle thread, uint32_t* code);
bool thread_terminate(Handle thread, uint32_t code);

// Processors this process may run on (natively its CPU affinity).
uint32_t processor_count();
uint32_t tick_count();
// WaitForSingleObject on the process's own handle: always the full time.
void pause_ms(uint32_t milliseconds);
// RtlMoveMemory, used as a plain copy.
void copy_memory(void* to, const void* from, size_t length);

}  // namespace cport
