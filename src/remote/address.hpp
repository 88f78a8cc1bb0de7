// Socket address literals as the remote configuration gives them and as logs and audit records show them:
// "127.0.0.1:9473" or "[::1]:9473". Host names are not resolved. Pure (no I/O).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace zelk {

// An IPv4 literal, ':' and a decimal port; or an IPv6 literal in square brackets, ':' and a port.
// The error is "invalid socket address syntax".
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// "a.b.c.d:port" or "[v6]:port"; an IPv4-mapped peer shows as its IPv6 form, as the kernel reports it.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zelk
