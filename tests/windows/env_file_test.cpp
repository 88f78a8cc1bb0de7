// The encrypted env file format: AES-256-CBC against the published vectors, the checks of decryption in their
// order, the JSON wrapper, the clear-text reader and writer, and what the format cannot hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/crypto.hpp"
#include "windows/env_file.hpp"

namespace zelk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes two hex digits per byte and ignores a trailing odd digit; std::stoi would throw on a
// non-hex pair.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The Base64 of the default key data_for encrypts with, so data_for output decrypts under
// KEY_TEXT.
const std::string KEY_TEXT = crypto::base64_encode(std::string(32, '\x07'));

// The data field is Base64 of the IV followed by the ciphertext. Fixed IVs keep the cases
// reproducible.
std::string data_for(std::string_view iv, std::string_view clear, const std::string& key = std::string(32, '\x07')) {
  return crypto::base64_encode(std::string(iv) + aes256_cbc_encrypt(key, iv, clear));
}

// NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256).
TEST(Aes256Cbc, MatchesSp80038aVectors) {
  const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string clear = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher = unhex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  // With padding off, the four 16-byte blocks of the vector map to exactly four cipher blocks.
  // Comparing as hex makes a mismatch readable.
  EXPECT_EQ(crypto::hex_lower(aes256_cbc_encrypt(key, iv, clear, false)), crypto::hex_lower(cipher));
  Result<std::string> decrypted = aes256_cbc_decrypt(key, iv, cipher, false);
  ASSERT_TRUE(decrypted.ok()) << decrypted.error();
  EXPECT_EQ(*decrypted, clear);
}

TEST(Aes256Cbc, Pkcs7PadsOneToSixteenBytes) {
  const std::string key(32, 'k'), iv(16, 'i');
  // PKCS#7 always adds padding, a full extra block on a multiple of 16: 0 and 1 and 15 give 16,
  // while 16 and 17 give 32, matching (n/16+1)*16.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u}) {
    const std::string clear(n, 'x');
    const std::string cipher = aes256_cbc_encrypt(key, iv, clear);
    EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16) << n;
    Result<std::string> back = aes256_cbc_decrypt(key, iv, cipher);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, clear);
  }
}

// Each check in its order: the first failing one gives the message.
TEST(DecryptEnvContent, ChecksInOrder) {
  const std::string iv(16, '\x01');
  const std::string good = data_for(iv, "A=1");
  // Encrypted under a different key, so decrypting it with KEY_TEXT is expected to fail at the
  // padding check.
  const std::string wrong_key = data_for(iv, "A=1\nB=2 with some more text", std::string(32, '\x08'));
  struct Case {
    std::string key, data, error_prefix;
  };
  // The 16-byte key with "%%%" data shows the key length is checked before the data is decoded. A
  // trailing line feed is refused by strict decoding. 16 and 20 bytes are under IV plus one block
  // (32). 40 bytes pass that check, but the 24 after the IV are not whole blocks. Invalid UTF-8 is
  // checked last, after a successful decryption.
  const Case cases[] = {
      {KEY_TEXT.substr(0, 43), good, "Invalid master key base64: "},
      {"not base64 at all!!!", good, "Invalid master key base64: "},
      {crypto::base64_encode(std::string(16, 'k')), good, "Master key must be 32 bytes, got 16"},
      {crypto::base64_encode(std::string(16, 'k')), "%%%", "Master key must be 32 bytes, got 16"},
      {KEY_TEXT, good + "\n", "Invalid encrypted data base64: "},
      {KEY_TEXT, crypto::base64_encode(std::string(16, 'x')), "Encrypted data too short (need at least IV + 1 block)"},
      {KEY_TEXT, crypto::base64_encode(std::string(20, 'x')), "Encrypted data too short (need at least IV + 1 block)"},
      {KEY_TEXT, crypto::base64_encode(std::string(40, 'x')), "Decryption failed: "},
      {KEY_TEXT, wrong_key, "Decryption failed: "},
      {KEY_TEXT, data_for(iv, "A=\xff\xfe"), "Decrypted data is not valid UTF-8: "},
  };
  for (const Case& c : cases) {
    Result<std::string> r = decrypt_env_content_with_master_key(c.key, c.data);
    ASSERT_FALSE(r.ok()) << c.error_prefix;
    EXPECT_THAT(r.error(), StartsWith(c.error_prefix));
    // After a prefix ending in a space, at least one detail character must follow. A prefix like
    // "got 16" may make up the whole message, so size > prefix size - 1 only repeats StartsWith.
    EXPECT_GT(r.error().size(), c.error_prefix.size() - (c.error_prefix.back() == ' ' ? 0 : 1)) << r.error();
  }
  Result<std::string> ok = decrypt_env_content_with_master_key(KEY_TEXT, good);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "A=1");
}

TEST(DecryptEnvContent, DescribesBase64Faults) {
  // 43 mod 4 is 3, so the length rule fires before any character is examined.
  EXPECT_EQ(decode_master_key(KEY_TEXT.substr(0, 43)).error(),
            "Invalid master key base64: invalid length 43 (not a multiple of 4)");
  // 44 characters pass the length rule, and the offset of the '*' is counted from zero.
  EXPECT_EQ(decode_master_key(std::string(43, 'A') + "*").error(),
            "Invalid master key base64: invalid character \"*\" at offset 43");
  // '=' followed by a non-padding character is reported as an invalid character at its own offset,
  // not as a padding error.
  EXPECT_EQ(decode_master_key("AB=C").error(), "Invalid master key base64: invalid character \"=\" at offset 2");
  // "AB==" holds one byte. 'B' is 000001, so its low 4 bits are not zero.
  EXPECT_EQ(decode_master_key("AB==").error(), "Invalid master key base64: non-zero trailing bits before the padding");
  // "A===" would need three padding characters, which no group can have.
  EXPECT_EQ(decode_master_key("A===").error(), "Invalid master key base64: invalid padding");
}

TEST(ExtractDataFromEnvJson, ReadsDataOrDescribesTheFault) {
  // Leading spaces, a trailing CR LF and unknown members such as Other are accepted; only Data is
  // read.
  EXPECT_EQ(*extract_data_from_env_json("  {\"Other\":[1,{}],\"Data\":\"QUJD\"}\r\n"), "QUJD");
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions are 1-based columns on the line: {"Data":5} reports column 9, the 5 itself. The
  // "data" case shows the field name is case-sensitive.
  const Case cases[] = {
      {"", "Invalid env JSON: EOF while parsing a value at line 1 column 0"},
      {"[]", "Invalid env JSON: invalid type: sequence, expected struct EncryptedEnv at line 1 column 0"},
      {"{}", "Invalid env JSON: missing field `Data` at line 1 column 2"},
      {"{\"data\":\"x\"}", "Invalid env JSON: missing field `Data` at line 1 column 12"},
      {"{\"Data\":5}", "Invalid env JSON: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"Data\":\"a\",\"Data\":\"b\"}", "Invalid env JSON: duplicate field `Data` at line 1 column 18"},
      {"{\"Data\":\"a\"} x", "Invalid env JSON: trailing characters at line 1 column 14"},
      {"{\"Data\":", "Invalid env JSON: EOF while parsing a value at line 1 column 8"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = extract_data_from_env_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ParseEnvContent, ReadsTheLinesItKeeps) {
  struct Case {
    std::string text;
    SecretMap expected;
  };
  // Keys are trimmed on both sides and values only at the end: "   KEY = value   " keeps " value".
  // Lines without '=', comments, and names that are empty or hold spaces, dots or hyphens are
  // skipped, not refused. A later duplicate wins.
  const Case cases[] = {
      // The format's own example: comment, blank, padded KEY, hyphenated name, no '=', value with '='.
      {"# comment\n\n   KEY = value   \nMY-KEY=x\nno equals sign\nKEY2=a=b",
       {{"KEY", " value"}, {"KEY2", "a=b"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\rB=2", {{"A", "1\rB=2"}}},  // a lone CR is no line break
      {"A=first\nA=second", {{"A", "second"}}},
      {"=x\n =y\n_=z", {{"_", "z"}}},
      {"\xc3\xa9t\xc3\xa9=summer\n\xe5\x90\x8d\xe5\x89\x8d=name\n\xd9\xa3x=3", {{"été", "summer"}, {"名前", "name"}, {"٣x", "3"}}},
      {"\xe2\x80\x83NBSP\xc2\xa0=\xc2\xa0v\xc2\xa0\n", {{"NBSP", "\xc2\xa0v"}}},  // Unicode whitespace trimmed
      {"  # not=this\nA B=1\nA.B=2\nEMPTY=", {{"EMPTY", ""}}},
      {"", {}},
      {"\n\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_env_content(c.text), c.expected) << c.text;
}

TEST(BuildEnvContent, SortsWholeLinesWithoutFinalLineFeed) {
  // '=' (0x3D) sorts before '_' (0x5F), so "A=1" comes before "A_B=3".
  EXPECT_EQ(build_env_content({{"B", "2"}, {"A", "1"}, {"A_B", "3"}}), "A=1\nA_B=3\nB=2");
  EXPECT_EQ(build_env_content({}), "");
  const SecretMap secrets{{"Z", " spaced=value"}, {"é", "x"}, {"a1", ""}};
  // The round trip keeps a leading space, an '=' inside a value, a non-ASCII name and an empty
  // value.
  EXPECT_EQ(parse_env_content(build_env_content(secrets)), secrets);
}

TEST(EncryptEnvFile, WritesCompactJsonWithAFreshIv) {
  const SecretMap secrets{{"API_KEY", "s3cr3t"}, {"B", "2"}};
  Result<std::string> first = encrypt_env_file(secrets, KEY_TEXT);
  Result<std::string> second = encrypt_env_file(secrets, KEY_TEXT);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_THAT(*first, StartsWith("{\"Data\":\""));
  // Equal inputs giving different files show a fresh IV each time.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find("s3cr3t"), std::string::npos);
  Result<std::string> data = extract_data_from_env_json(*first);
  ASSERT_TRUE(data.ok());
  Result<std::string> clear = decrypt_env_content_with_master_key(KEY_TEXT, *data);
  ASSERT_TRUE(clear.ok()) << clear.error();
  EXPECT_EQ(*clear, "API_KEY=s3cr3t\nB=2");
  // An empty map: an IV and one block of padding, which reads back as no secrets.
  Result<std::string> empty = encrypt_env_file({}, KEY_TEXT);
  ASSERT_TRUE(empty.ok());
  // 32 bytes are the 16-byte IV plus one block holding only padding.
  EXPECT_EQ(crypto::base64_decode_strict(*extract_data_from_env_json(*empty))->size(), 32u);
  // A bad key gives the same message as the key check in decryption.
  EXPECT_EQ(encrypt_env_file(secrets, "short").error(), "Invalid master key base64: invalid length 5 (not a multiple of 4)");
}

TEST(CheckEnvRepresentable, NamesTheEntryNeverTheValue) {
  EXPECT_TRUE(check_env_representable({{"A", " leading space kept"}, {"B_2", "a=b"}, {"é", ""}}).ok());
  struct Case {
    SecretMap secrets;
    std::string error;
  };
  const Case cases[] = {
      {{{"MY-KEY", "hunter2"}}, "Secret \"MY-KEY\" cannot be saved to the encrypted env file: its name may hold only letters, digits and _"},
      {{{"", "hunter2"}}, "Secret \"\" cannot be saved to the encrypted env file: its name may hold only letters, digits and _"},
      {{{"A B", "hunter2"}}, "Secret \"A B\" cannot be saved to the encrypted env file: its name may hold only letters, digits and _"},
      {{{"OK", "1"}, {"PEM", "line1\nhunter2"}}, "Secret \"PEM\" cannot be saved to the encrypted env file: its value holds a line break"},
      {{{"T", "hunter2 "}}, "Secret \"T\" cannot be saved to the encrypted env file: its value ends in whitespace"},
      {{{"T", "hunter2\r"}}, "Secret \"T\" cannot be saved to the encrypted env file: its value ends in whitespace"},
  };
  for (const Case& c : cases) {
    Result<void> r = check_env_representable(c.secrets);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // Whatever passes the check reads back unchanged; whatever fails it would not.
    EXPECT_NE(parse_env_content(build_env_content(c.secrets)), c.secrets);
  }
}

}  // namespace
}  // namespace zelk
