// Go's net.SplitHostPort and net.JoinHostPort.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::base {

// Splits "host:port", "[v6]:port". The port is everything after the last
// colon; brackets around the host are removed. Errors read
// "address ADDR: missing port in address" and the like.
Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// "host:port", with a host that holds a colon (IPv6) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace orvane::base
