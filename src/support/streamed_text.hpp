// A text produced in pieces: `head` first, then what each call of `more` appends to the buffer it is given,
// until a call returns false (after appending the last piece). A very large text (a run's output as a response
// line) can then be written while it is produced, never held whole.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace zelk {

struct StreamedText {
  StreamedText() = default;
  StreamedText(std::string text) : head(std::move(text)) {}  // NOLINT: a whole text is a text of one piece

  std::string head;
  std::function<bool(std::string& piece)> more;  // empty: `head` is the whole text
};

}  // namespace zelk
