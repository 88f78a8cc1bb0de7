/*
 * Parses socket address literals into TCP endpoints, and formats endpoints back into the same
 * bracketed text, without resolving host names. The port is split off at the last colon, so an
 * IPv6 host keeps its inner colons. A host that contains colons but has no brackets is refused.
 */
#include "remote/address.hpp"

namespace zelk {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* INVALID = "invalid socket address syntax";

// Accepts one to five decimal digits. The length cap keeps value within unsigned range until the
// 65535 check, so "65536" passes the digit loop and is refused there, while "0" is accepted.
bool parse_port(std::string_view text, unsigned short& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

Result<tcp::endpoint> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(INVALID);
  unsigned short port = 0;
  if (!parse_port(text.substr(colon + 1), port)) return fail(INVALID);
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail(INVALID);
    return tcp::endpoint(v6, port);
  }
  if (host.find(':') != std::string_view::npos) return fail(INVALID);  // IPv6 needs its brackets
  const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return fail(INVALID);
  return tcp::endpoint(v4, port);
}

// Produces the form parse_socket_address accepts, e.g. [::1]:9473 for an IPv6 loopback endpoint.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const bool v6 = endpoint.address().is_v6();
  std::string out;
  if (v6) out.push_back('[');
  out.append(endpoint.address().to_string());
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(endpoint.port()));
  return out;
}

}  // namespace zelk
