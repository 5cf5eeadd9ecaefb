// The native port's errors: each errno a socket call may give becomes the
// Windows Sockets code for the same cause (socket_errors.h), as the call
// reports it and as its operation's packet does.
#include <errno.h>
#include <string.h>

#include <string>

#include "server/completion_port_posix.h"

namespace cport::posix {

thread_local uint32_t t_last_error = 0;

namespace {

struct ErrorCodes {
  int errno_value;
  uint32_t call;        // what the failing call reports
  uint32_t completion;  // what its packet carries
};

constexpr ErrorCodes ERROR_TABLE[] = {
    {EINTR, WSAEINTR_CODE, WSAEINTR_CODE},
    {EACCES, WSAEACCES_CODE, WSAEACCES_CODE},
    {EPERM, WSAEACCES_CODE, WSAEACCES_CODE},
    {EFAULT, WSAEFAULT_CODE, WSAEFAULT_CODE},
    {EINVAL, WSAEINVAL_CODE, WSAEINVAL_CODE},
    {EMFILE, WSAEMFILE_CODE, WSAEMFILE_CODE},
    {ENFILE, WSAEMFILE_CODE, WSAEMFILE_CODE},
    {EAGAIN, WSAEWOULDBLOCK_CODE, WSAEWOULDBLOCK_CODE},
    {EINPROGRESS, WSAEINPROGRESS_CODE, WSAEINPROGRESS_CODE},
    {EALREADY, WSAEALREADY_CODE, WSAEALREADY_CODE},
    {EBADF, WSAENOTSOCK_CODE, WSAENOTSOCK_CODE},
    {ENOTSOCK, WSAENOTSOCK_CODE, WSAENOTSOCK_CODE},
    {EMSGSIZE, WSAEMSGSIZE_CODE, WSAEMSGSIZE_CODE},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT_CODE, WSAEPROTONOSUPPORT_CODE},
    {EOPNOTSUPP, WSAEOPNOTSUPP_CODE, WSAEOPNOTSUPP_CODE},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT_CODE, WSAEAFNOSUPPORT_CODE},
    {EADDRINUSE, WSAEADDRINUSE_CODE, WSAEADDRINUSE_CODE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL_CODE, WSAEADDRNOTAVAIL_CODE},
    {ENETDOWN, WSAENETDOWN_CODE, WSAENETDOWN_CODE},
    {ENETUNREACH, WSAENETUNREACH_CODE, WSAENETUNREACH_CODE},
    {ECONNABORTED, WSAECONNABORTED_CODE, WSAECONNABORTED_CODE},
    {ECONNRESET, WSAECONNRESET_CODE, ERROR_NETNAME_DELETED_CODE},
    {EPIPE, WSAECONNRESET_CODE, ERROR_NETNAME_DELETED_CODE},
    {ENOBUFS, WSAENOBUFS_CODE, WSAENOBUFS_CODE},
    {ENOMEM, WSAENOBUFS_CODE, WSAENOBUFS_CODE},
    {EISCONN, WSAEISCONN_CODE, WSAEISCONN_CODE},
    {ENOTCONN, WSAENOTCONN_CODE, WSAENOTCONN_CODE},
    {ETIMEDOUT, WSAETIMEDOUT_CODE, WSAETIMEDOUT_CODE},
    {ECONNREFUSED, WSAECONNREFUSED_CODE, WSAECONNREFUSED_CODE},
    {EHOSTUNREACH, WSAEHOSTUNREACH_CODE, WSAEHOSTUNREACH_CODE},
};

const ErrorCodes* codes_for(int errno_value) {
  for (const ErrorCodes& c : ERROR_TABLE) {
    if (c.errno_value == errno_value) return &c;
  }
  return nullptr;
}

}  // namespace

uint32_t call_error(int errno_value) {
  const ErrorCodes* c = codes_for(errno_value);
  return c ? c->call : WSASYSCALLFAILURE_CODE;
}

uint32_t completion_error(int errno_value) {
  const ErrorCodes* c = codes_for(errno_value);
  return c ? c->completion : WSASYSCALLFAILURE_CODE;
}

}  // namespace cport::posix

namespace cport {

uint32_t last_error() { return posix::t_last_error; }

std::string error_text(uint32_t code) {
  // The first row that reports this code names the cause.
  for (const posix::ErrorCodes& c : posix::ERROR_TABLE) {
    if (c.call == code) {
      char buffer[256];
      // The GNU strerror_r returns its text, which need not be in the buffer.
      return ::strerror_r(c.errno_value, buffer, sizeof buffer);
    }
  }
  return std::string();
}

}  // namespace cport
