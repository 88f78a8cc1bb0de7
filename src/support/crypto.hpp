// Byte-level helpers over OpenSSL 3: strict base64, lower-case hex, the CSPRNG and constant-time comparison.
// Pure (no I/O, no Asio); called by session, handlers and dpapi from any thread. OpenSSL keeps one random
// generator per thread, seeded from the operating system, so no locking is needed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::crypto {

// RFC 4648 base64, standard alphabet. Strict: the length must be a multiple of 4, padding must be present and
// correct, the unused bits before the padding must be zero (one canonical text per byte string), and anything
// outside the alphabet, whitespace included, is refused. "" decodes to "". Returns the raw bytes.
std::optional<std::string> base64_decode_strict(std::string_view text);

// RFC 4648 base64, standard alphabet, with padding.
std::string base64_encode(std::string_view bytes);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::string_view bytes);

// n bytes from the CSPRNG. Aborts the process if the generator fails: no caller can proceed without randomness.
std::string random_bytes(std::size_t n);

// A uniform integer in [0, bound), unbiased (rejection sampling). `bound` must be positive.
std::uint32_t random_below(std::uint32_t bound);

// Equal length and equal bytes; the time taken depends only on the length.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zelk::crypto
