/*
 * Implements the encrypted env file: name=value lines sorted and joined by line feeds, encrypted
 * with AES-256-CBC under a random IV, and the IV plus cipher text base64-encoded in a JSON
 * object's Data field. encrypt_env_file writes it, and extract_data_from_env_json,
 * decrypt_env_content_with_master_key and parse_env_content read it back in three steps.
 * check_env_representable refuses maps the reader would not return unchanged.
 */
#include "windows/env_file.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "json/cursor.hpp"
#include "support/crypto.hpp"
#include "support/quote.hpp"
#include "support/utf8.hpp"

namespace zelk {
namespace {

// An inclusive range: first and last both belong to it.
struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Alphabetic or numeric code points, sorted and disjoint.
constexpr CodePointRange ALNUM_RANGES[] = {
#include "windows/unicode_alnum.inc"
};

bool is_alnum_code_point(std::uint32_t cp) {
  // upper_bound finds the first range that starts above cp, so only the range before it can hold
  // cp. With ranges {1,3} and {6,9}, cp 7 gives end, whose previous range {6,9} covers it; cp 4
  // gives {6,9}, and {1,3} ends below 4.
  const auto it = std::upper_bound(std::begin(ALNUM_RANGES), std::end(ALNUM_RANGES), cp,
                                   [](std::uint32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(ALNUM_RANGES) && cp <= std::prev(it)->last;
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the whitespace character ending at text[end - 1], or 0. Input that is not UTF-8 counts as no space.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // Walks back at most four bytes, the longest UTF-8 sequence, and stops at the first byte that is
  // not a continuation byte (10xxxxxx).
  for (int n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::uint32_t cp = 0;
  const std::size_t len = decode_utf8(text, start, cp);
  // The decoded character must end exactly at end. For "a" followed by U+00A0 (bytes 61 C2 A0) and
  // end 3, start stops at C2, two bytes decode, and 1 + 2 == 3, so the result is 2.
  return (len != 0 && start + len == end && is_white_space(cp)) ? len : 0;
}

// Why strict base64 refused `text`, for the messages that carry the decoder's description.
std::string base64_fault(std::string_view text) {
  auto in_alphabet = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // This is called only after the strict decoder refused the text, so the checks run from the most
  // specific cause down to the last one left.
  std::size_t i = 0;
  while (i < text.size() && in_alphabet(static_cast<unsigned char>(text[i]))) ++i;
  // Padding: one or two '=' ending the text, after at least two characters of the last quantum.
  const bool padding_only = i < text.size() && text.find_first_not_of('=', i) == std::string_view::npos;
  if (i < text.size() && !padding_only) {
    // A stray character, including an '=' followed by more data: for "A=A=" the scan stops at 1
    // and the rest is not all '=', giving invalid character "=" at offset 1.
    return "invalid character " + debug_quoted(std::string(text.substr(i, 1))) + " at offset " + std::to_string(i);
  }
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size()) + " (not a multiple of 4)";
  // Fewer than two characters in the last quantum cannot carry a byte: "AAAAA===" has i = 5, and 5
  // % 4 == 1.
  if (i % 4 < 2) return "invalid padding";
  // This is what remains once the characters, length and padding pass: the last character before
  // the '=' has bits set that the decoded bytes do not use.
  return "non-zero trailing bits before the padding";
}

// Offset of the first byte that does not start a well-formed UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  std::uint32_t cp = 0;
  while (i < text.size()) {
    const std::size_t len = decode_utf8(text, i, cp);
    // Stops at the first byte decode_utf8 refuses; the offset is used only in an error message.
    if (len == 0) break;
    i += len;
  }
  return i;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx new_cipher(std::string_view key, std::string_view iv, bool encrypt, bool padded) {
  // Size errors are thrown rather than returned; in this file the key comes from decode_master_key
  // and the IV is one block.
  if (key.size() != AES_KEY_SIZE || iv.size() != AES_BLOCK_SIZE) throw std::invalid_argument("AES key or IV size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("AES-256-CBC unavailable");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), padded ? 1 : 0);
  return ctx;
}

// One `name=value` line per entry, in byte order of the whole line.
std::vector<std::string> env_lines(const SecretMap& secrets) {
  std::vector<std::string> lines;
  lines.reserve(secrets.size());
  for (const auto& [name, value] : secrets) {
    std::string line;
    line.reserve(name.size() + 1 + value.size());
    line.append(name).append(1, '=').append(value);
    lines.push_back(std::move(line));
  }
  // Comparing whole lines puts "A=1" before "A_B=2", since '=' (0x3D) sorts below '_' (0x5F), so
  // the file content does not depend on the hash map's order.
  std::sort(lines.begin(), lines.end());  // char_traits<char> compares as unsigned bytes
  return lines;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::uint32_t cp = 0;
  std::size_t len = 0;
  while (!text.empty() && (len = decode_utf8(text, 0, cp)) != 0 && is_white_space(cp)) text.remove_prefix(len);
  while ((len = white_space_before(text, text.size())) != 0) text.remove_suffix(len);
  return text;
}

bool is_env_name(std::string_view name) {
  // An empty name is refused before the loop. In the loop, bytes that are not UTF-8 also make the
  // name invalid.
  if (name.empty()) return false;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = decode_utf8(name, i, cp);
    if (len == 0 || !(cp == '_' || is_alnum_code_point(cp))) return false;
    i += len;
  }
  return true;
}

std::string aes256_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view clear, bool padded) {
  CipherCtx ctx = new_cipher(key, iv, true, padded);
  // The buffer allows one extra block: with padding, a 20-byte input yields 32 bytes, and a
  // 32-byte input gains a whole padding block, 48 bytes. out is then cut to what OpenSSL wrote.
  std::string out(clear.size() + AES_BLOCK_SIZE, '\0');
  int written = 0;
  int final_len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(clear.data()),
                       static_cast<int>(clear.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + written, &final_len) != 1) {
    // Without padding, EVP_CipherFinal_ex fails on input that is not whole blocks, and this is
    // thrown rather than returned.
    throw std::invalid_argument("AES-256-CBC: input is not whole blocks");
  }
  out.resize(static_cast<std::size_t>(written + final_len));
  return out;
}

Result<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view cipher,
                                       bool padded) {
  if (cipher.size() % AES_BLOCK_SIZE != 0) return fail("incomplete block");
  CipherCtx ctx = new_cipher(key, iv, false, padded);
  std::string out(cipher.size() + AES_BLOCK_SIZE, '\0');
  int written = 0;
  int final_len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(cipher.data()),
                       static_cast<int>(cipher.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + written, &final_len) != 1) {
    // The partly decrypted bytes are wiped before the error is returned.
    wipe(out);
    return fail("invalid padding");
  }
  // Shrinking keeps the buffer: the cut-off bytes (padding, or nothing) are cleared with the string later.
  out.resize(static_cast<std::size_t>(written + final_len));
  return out;
}

Result<std::string> decode_master_key(std::string_view master_key) {
  std::optional<std::string> key = crypto::base64_decode_strict(master_key);
  if (!key) return fail("Invalid master key base64: " + base64_fault(master_key));
  if (key->size() != AES_KEY_SIZE) {
    const std::size_t size = key->size();
    // size is read before wipe() empties the key, so the message reports the decoded length.
    wipe(*key);
    return fail("Master key must be 32 bytes, got " + std::to_string(size));
  }
  return std::move(*key);
}

Result<std::string> extract_data_from_env_json(std::string_view text) {
  json::Cursor c(text);
  std::optional<std::string> data;
  const int ch = c.skip_whitespace();
  if (ch == json::Cursor::END) {
    c.syntax_peek_error(json::Cursor::EOF_VALUE);
  } else if (ch != '{') {
    c.peek_invalid_type("struct EncryptedEnv");
  } else if (c.enter()) {
    c.eat();
    bool first = true;
    std::string key;
    int more = 0;
    while ((more = c.has_next_key(first)) == 1) {
      if (!c.parse_key(key)) break;
      // A second Data key fails as soon as it is read, before its value is parsed.
      if (key == "Data" && data) {
        c.custom("duplicate field `Data`");
        break;
      }
      if (!c.parse_colon()) break;
      if (key != "Data") {
        if (!c.ignore_value()) break;
        continue;
      }
      const int next = c.skip_whitespace();
      if (next != '"') {
        if (next == json::Cursor::END) {
          c.syntax_peek_error(json::Cursor::EOF_VALUE);
        } else {
          c.peek_invalid_type("a string");
        }
        break;
      }
      c.eat();
      data.emplace();
      if (!c.parse_string(*data)) break;
    }
    c.leave();
    // After a break inside the loop, more is still 1, so this check runs only when has_next_key
    // reported the end of the keys.
    if (more == 0 && c.end_map() && !data) c.custom("missing field `Data`");
  }
  c.fix();
  if (!c.failed()) c.end();
  if (c.failed()) return fail("Invalid env JSON: " + c.render(*c.error(), false));
  return std::move(*data);
}

Result<std::string> decrypt_env_content_with_master_key(std::string_view master_key, std::string_view data) {
  Result<std::string> key = decode_master_key(master_key);
  if (!key) return fail(key.error());
  std::optional<std::string> raw = crypto::base64_decode_strict(data);
  if (!raw) {
    wipe(*key);
    return fail("Invalid encrypted data base64: " + base64_fault(data));
  }
  // At least one IV block and one cipher block: 32 bytes with AES's 16-byte blocks.
  if (raw->size() < 2 * AES_BLOCK_SIZE) {
    wipe(*key);
    return fail("Encrypted data too short (need at least IV + 1 block)");
  }
  const std::string_view bytes(*raw);
  // The first block is the IV, as encrypt_env_file writes it; the rest is cipher text.
  Result<std::string> clear = aes256_cbc_decrypt(*key, bytes.substr(0, AES_BLOCK_SIZE), bytes.substr(AES_BLOCK_SIZE));
  wipe(*key);
  if (!clear) return fail("Decryption failed: " + clear.error());
  // Clear text that is not UTF-8 is wiped and refused; the message carries only the offset, never
  // the bytes.
  if (!valid_utf8(*clear)) {
    const std::size_t at = first_invalid_utf8(*clear);
    wipe(*clear);
    return fail("Decrypted data is not valid UTF-8: invalid sequence at byte " + std::to_string(at));
  }
  return clear;
}

std::string build_env_content(const SecretMap& secrets) {
  std::vector<std::string> lines = env_lines(secrets);
  std::size_t total = 0;
  // One byte is counted per line for the separator, but the last line gets none, so the reserve is
  // one byte over.
  for (const std::string& line : lines) total += line.size() + 1;
  std::string text;
  text.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines are joined by '\n' with no final line feed: {B=2, A=1} becomes "A=1\nB=2".
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
    // Each line is wiped once copied, since env_lines held a second copy of every secret.
    wipe(lines[i]);
  }
  return text;
}

SecretMap parse_env_content(std::string_view text) {
  SecretMap secrets;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // One '\r' before the line feed is dropped, so CRLF files read the same.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming the whole line also strips trailing whitespace from the value: "  KEY = v a l  "
    // gives the name "KEY" and the value " v a l", with its leading space kept.
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // Lines without '=' are skipped, as are lines whose trimmed name fails is_env_name; neither is
    // reported as an error.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim_unicode(line.substr(0, eq));
    if (!is_env_name(name)) continue;
    secrets.set(std::string(name), std::string(line.substr(eq + 1)));  // a later line wins; the old value is wiped
  }
  return secrets;
}

Result<void> check_env_representable(const SecretMap& secrets) {
  // Names in byte order, so the message names the same entry whatever the map's order.
  std::vector<const std::string*> names;
  names.reserve(secrets.size());
  for (const auto& entry : secrets) names.push_back(&entry.first);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* name : names) {
    const std::string& value = secrets.at(*name);
    const char* why = nullptr;
    // Each check matches a loss in parse_env_content: a bad name would be skipped, a line feed
    // would split the line, and trailing whitespace would be trimmed away.
    if (!is_env_name(*name)) {
      why = "its name may hold only letters, digits and _";
    } else if (value.find('\n') != std::string::npos) {
      why = "its value holds a line break";
    } else if (white_space_before(value, value.size()) != 0) {
      why = "its value ends in whitespace";
    }
    if (why != nullptr) {
      // Only the first refused entry in name order is reported; its name is quoted, and its value
      // never appears.
      return fail("Secret " + debug_quoted(*name) + " cannot be saved to the encrypted env file: " + why);
    }
  }
  return {};
}

Result<std::string> encrypt_env_file(const SecretMap& secrets, std::string_view master_key) {
  // The clear text is built before the key is decoded, so the key-error path wipes it too.
  std::string clear = build_env_content(secrets);
  Result<std::string> key = decode_master_key(master_key);
  if (!key) {
    wipe(clear);
    return fail(key.error());
  }
  // Each save gets a fresh random IV, stored in front of the cipher text, where
  // decrypt_env_content_with_master_key reads it.
  const std::string iv = crypto::random_bytes(AES_BLOCK_SIZE);
  std::string payload = iv + aes256_cbc_encrypt(*key, iv, clear);
  wipe(*key);
  wipe(clear);
  // Base64 holds no quote or backslash, so it goes into the JSON string without escaping.
  std::string file = "{\"Data\":\"" + crypto::base64_encode(payload) + "\"}";
  return file;
}

}  // namespace zelk
