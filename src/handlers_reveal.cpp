// The reveal requests (placeholder until the challenge handlers are wired in).
#include "handlers.hpp"

namespace zelk {

boost::asio::awaitable<Response> handle_reveal(request::Reveal) { co_return Response::error("Not implemented"); }
boost::asio::awaitable<Response> handle_reveal_confirm(request::RevealConfirm) {
  co_return Response::error("Not implemented");
}
boost::asio::awaitable<Response> handle_reveal_all() { co_return Response::error("Not implemented"); }
boost::asio::awaitable<Response> handle_reveal_all_confirm(request::RevealAllConfirm) {
  co_return Response::error("Not implemented");
}

}  // namespace zelk
