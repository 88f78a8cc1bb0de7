// The run request (placeholder until the command runner is wired in).
#include "handlers.hpp"

namespace zelk {

boost::asio::awaitable<Response> handle_run(request::Run) { co_return Response::error("Not implemented"); }

}  // namespace zelk
