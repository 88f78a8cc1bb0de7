// Turning a response into its line: a large run output as a line written in pieces.
#include <utility>
#include <variant>

#include "handlers/handlers.hpp"

namespace zelk {

namespace {

constexpr std::size_t INLINE_RESPONSE = 64 * 1024;

bool large(const Response& response) {
  if (!response.data) return false;
  const auto* run = std::get_if<RunData>(&*response.data);
  return run != nullptr && run->output.size() > INLINE_RESPONSE;
}

}  // namespace

StreamedText render_response(Response response) {
  if (!large(response)) return to_json(response);
  return to_streamed_json(std::move(response));
}

}  // namespace zelk
