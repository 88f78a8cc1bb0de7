// Where secret values and keys come from: a dotenv file, standard input, or a no-echo prompt on the terminal;
// never the command line. Used by `zelk store`, `add` and `migrate` on the main thread; errors are one-line
// messages for stderr.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/secrets.hpp"

namespace zelk::cli {

struct SecretSource {
  std::optional<std::string> env_file;  // a dotenv file; "-" is standard input
  std::vector<std::string> names;       // names whose values are prompted for, or read from standard input
};

// The secrets to send. With names: each value from a no-echo prompt when standard input is a terminal, else
// from standard input (one name: all of it, less one final line feed; several: one line each). With neither
// names nor a file: a dotenv text on standard input, which must then not be a terminal.
Result<SecretMap> collect_secrets(const SecretSource& source);

// A key (or other one-line secret): a no-echo prompt showing `prompt` when standard input is a terminal, else
// the first line of standard input. Surrounding blanks are dropped; an empty key is an error.
Result<std::string> read_key(const std::string& prompt);

// The whole of a file ("-" = standard input) as text; the error names the file.
Result<std::string> read_file(const std::string& path);

}  // namespace zelk::cli
