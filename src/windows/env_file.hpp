// The encrypted env file format, pure: AES-256-CBC with PKCS#7 (OpenSSL EVP), the {"Data":"<base64>"} wrapper,
// the NAME=value clear text and its reader. No I/O and no Asio; called by the dpapi module on the blocking pool,
// by the handlers (representability check) and by the fuzzer. Buffers that held keys or clear text are wiped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/secrets.hpp"

namespace zelk {

inline constexpr std::size_t AES_KEY_SIZE = 32;
inline constexpr std::size_t AES_BLOCK_SIZE = 16;

// AES-256 in CBC mode. With `padded`, PKCS#7 padding is added (encrypt) or checked and removed (decrypt);
// without it the input must be whole blocks. Decryption errors: "incomplete block", "invalid padding".
// `key` must be 32 bytes and `iv` 16 (a programming error otherwise).
std::string aes256_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view clear, bool padded = true);
Result<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view cipher,
                                       bool padded = true);

// The 32 key bytes of a master key text: "Invalid master key base64: {}" or "Master key must be 32 bytes, got {}".
Result<std::string> decode_master_key(std::string_view master_key);

// The `Data` string of an env file's JSON object, or "Invalid env JSON: {}" with the reader's message.
Result<std::string> extract_data_from_env_json(std::string_view text);

// `Data` (base64 of IV + ciphertext) to the UTF-8 clear text, with the checks and messages of the format.
Result<std::string> decrypt_env_content_with_master_key(std::string_view master_key, std::string_view data);

// NAME=value lines, sorted by whole line (byte order), joined by line feeds, no final line feed.
std::string build_env_content(const SecretMap& secrets);

// Reads NAME=value lines: CR before LF dropped, lines trimmed, blank and '#' lines skipped, split at the first
// '=', the name trimmed and made of Unicode letters, digits and '_' (other lines skipped), later lines win.
SecretMap parse_env_content(std::string_view text);

// Success when parse_env_content(build_env_content(secrets)) gives `secrets` back; otherwise a message naming
// the first entry (by name, never by value) that the format cannot hold, and why.
Result<void> check_env_representable(const SecretMap& secrets);

// The whole env file text for `secrets` under `master_key`: a fresh IV from the CSPRNG, AES-256-CBC, base64,
// wrapped as {"Data":"..."}. Fails only on a bad master key (the messages of decode_master_key).
Result<std::string> encrypt_env_file(const SecretMap& secrets, std::string_view master_key);

// Unicode White_Space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// A name the reader keeps: non-empty, every character alphabetic or numeric (Unicode) or '_'.
bool is_env_name(std::string_view name);

}  // namespace zelk
