// A text produced in pieces: `head` first, then the piece each call of `more` points to (valid until the next
// call), until a call returns false (its piece is the last). A very large text (a run's output as a response
// line) can then be written while it is produced, never held whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zelk {

struct StreamedText {
  StreamedText() = default;
  StreamedText(std::string text) : head(std::move(text)) {}  // NOLINT: a whole text is a text of one piece

  std::string head;
  std::function<bool(std::string_view& piece)> more;  // empty: `head` is the whole text
};

}  // namespace zelk
