// Turning a response into its line, off the I/O threads when it carries a large run output.
#include <utility>
#include <variant>

#include "handlers/handlers.hpp"
#include "run/cpu_pool.hpp"

namespace zelk {
namespace asio = boost::asio;

namespace {

constexpr std::size_t INLINE_RESPONSE = 64 * 1024;

bool large(const Response& response) {
  if (!response.data) return false;
  const auto* run = std::get_if<RunData>(&*response.data);
  return run != nullptr && run->output.size() > INLINE_RESPONSE;
}

}  // namespace

asio::awaitable<std::string> render_response(Response response) {
  if (!large(response)) co_return to_json(response);
  auto encode = [response = std::move(response)]() mutable {
    std::string line = to_json(response);
    response = Response::ok();  // the output is released (and wiped) here, not on the I/O thread
    return line;
  };
  co_return co_await on_cpu_pool(std::move(encode));
}

}  // namespace zelk
