// Reading the server name out of a TLS ClientHello: all the HTTPS listener
// wants to know before it closes. It never answers TLS.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

namespace probe {

enum class HelloRead { need_more, done, not_tls };

// From the first bytes of a connection: DONE with the name (empty when the
// hello carries none), NEED_MORE while the hello is incomplete, NOT_TLS for
// anything else. A name that is no plain host name (letters, digits, '-',
// '.', at most 253 bytes) is taken as none.
HelloRead read_client_hello_sni(std::string_view bytes, Text& name);

}  // namespace probe
