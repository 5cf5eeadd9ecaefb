// The error codes of Windows (GetLastError) and Windows Sockets
// (WSAGetLastError) that the server, its callers and the tests name. The
// Windows build gets them from the system; the native port reports the same
// numbers for the same causes, so both builds read them alike.
#pragma once

#include <cstdint>

namespace cport {

inline constexpr uint32_t ERROR_OPERATION_ABORTED_CODE = 995;
inline constexpr uint32_t ERROR_IO_PENDING_CODE = 997;
inline constexpr uint32_t ERROR_INVALID_HANDLE_CODE = 6;
inline constexpr uint32_t ERROR_NETNAME_DELETED_CODE = 64;  // a completion on a reset connection
inline constexpr uint32_t WAIT_TIMEOUT_CODE = 258;
inline constexpr uint32_t WSAEINTR_CODE = 10004;
inline constexpr uint32_t WSAEACCES_CODE = 10013;
inline constexpr uint32_t WSAEFAULT_CODE = 10014;
inline constexpr uint32_t WSAEINVAL_CODE = 10022;
inline constexpr uint32_t WSAEMFILE_CODE = 10024;
inline constexpr uint32_t WSAEWOULDBLOCK_CODE = 10035;
inline constexpr uint32_t WSAEINPROGRESS_CODE = 10036;
inline constexpr uint32_t WSAEALREADY_CODE = 10037;
inline constexpr uint32_t WSAENOTSOCK_CODE = 10038;
inline constexpr uint32_t WSAEMSGSIZE_CODE = 10040;
inline constexpr uint32_t WSAEPROTONOSUPPORT_CODE = 10043;
inline constexpr uint32_t WSAEOPNOTSUPP_CODE = 10045;
inline constexpr uint32_t WSAEAFNOSUPPORT_CODE = 10047;
inline constexpr uint32_t WSAEADDRINUSE_CODE = 10048;
inline constexpr uint32_t WSAEADDRNOTAVAIL_CODE = 10049;
inline constexpr uint32_t WSAENETDOWN_CODE = 10050;
inline constexpr uint32_t WSAENETUNREACH_CODE = 10051;
inline constexpr uint32_t WSAECONNABORTED_CODE = 10053;
inline constexpr uint32_t WSAECONNRESET_CODE = 10054;
inline constexpr uint32_t WSAENOBUFS_CODE = 10055;
inline constexpr uint32_t WSAEISCONN_CODE = 10056;
inline constexpr uint32_t WSAENOTCONN_CODE = 10057;
inline constexpr uint32_t WSAETIMEDOUT_CODE = 10060;
inline constexpr uint32_t WSAECONNREFUSED_CODE = 10061;
inline constexpr uint32_t WSAEHOSTUNREACH_CODE = 10065;
// What Windows answers for a system call that failed in a way it has no
// better code for: every errno the table does not know becomes this.
inline constexpr uint32_t WSASYSCALLFAILURE_CODE = 10107;

}  // namespace cport
