// Request reading (exact diagnostics and positions) and response writing.
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "joined_text.hpp"
#include "json/writer.hpp"

namespace zelk {
namespace {

// The list of valid methods that ends every unknown-variant message, in the same order that
// method_index counts.
const char* const UNKNOWN_TAIL =
    "expected one of `store`, `clear`, `status`, `list`, `run`, `reveal`, `reveal_confirm`, `reveal_all`, "
    "`reveal_all_confirm`, `add_secrets`, `unlock`, `check_hello`, `extend`, `backup_key`, `migrate`";

// A rejected request and the exact message it must give, position included.
struct BadCase {
  std::string text;
  std::string message;
};

class RejectedRequest : public ::testing::TestWithParam<BadCase> {};

TEST_P(RejectedRequest, GivesTheExactMessage) {
  auto r = parse_request(GetParam().text);
  // Only the first 120 characters are printed on failure, since some cases are a million bytes
  // long.
  const std::string shown = GetParam().text.substr(0, 120);
  ASSERT_FALSE(r.ok()) << shown;
  EXPECT_EQ(r.error(), GetParam().message) << shown;
}

// nested(3) gives "[[[]]]", depth arrays each inside the last. For nested(127) placed after
// {"method":"status","x": (23 characters), the 127th '[' sits at column 23 + 127 = 150 and is
// level 128 counting the request object as level 1, which matches the refused case in the table.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A position is the line and the column of the last character read, with a line feed starting a
// new line at column 0. For {"method":"extend"} the object ends at column 19 and the missing
// params are reported there. Numbers that do not fit a u64 become floating point in the message
// (-0 as -0.0, 2^64 as 1.8446744073709552e19), and 1e400 is out of range. A top-level array is
// read as the [method, params] form, so a million '[' fail at the first element as a method name
// before any depth is reached.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectedRequest,
    ::testing::Values(
        BadCase{"\n", "EOF while parsing a value at line 2 column 0"},
        BadCase{"", "EOF while parsing a value at line 1 column 0"},
        BadCase{"   \r\n", "EOF while parsing a value at line 2 column 0"},
        BadCase{"{}", "missing field `method` at line 1 column 2"},
        BadCase{"{\"params\":null}", "missing field `method` at line 1 column 15"},
        BadCase{"{\"method\":\"extend\"}", "missing field `params` at line 1 column 19"},
        BadCase{"{\"method\":\"status\",\"params\":{}}",
                "invalid type: map, expected unit variant Request::Status at line 1 column 30"},
        BadCase{"{\"method\":\"clear\",\"params\":[1]}",
                "invalid type: sequence, expected unit variant Request::Clear at line 1 column 28"},
        BadCase{"{\"method\":\"clear\",\"params\":true}",
                "invalid type: boolean `true`, expected unit variant Request::Clear at line 1 column 31"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"x\",\"secrets\":{},\"ttl\":3600.0}}",
                "invalid type: floating point `3600.0`, expected u64 at line 1 column 65"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"x\",\"secrets\":{},\"ttl\":-1}}",
                "invalid value: integer `-1`, expected u64 at line 1 column 61"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"x\",\"secrets\":{},\"ttl\":-0}}",
                "invalid type: floating point `-0.0`, expected u64 at line 1 column 61"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"t\",\"secrets\":{},\"ttl\":18446744073709551616}}",
                "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 79"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"t\",\"secrets\":{},\"ttl\":1e400}}",
                "number out of range at line 1 column 64"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"t\",\"secrets\":{},\"ttl\":null}}",
                "invalid type: null, expected u64 at line 1 column 63"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"x\",\"secrets\":{\"a\":5},\"ttl\":1}}",
                "invalid type: integer `5`, expected a string at line 1 column 56"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"t\",\"secrets\":\"hunter2\",\"ttl\":1}}",
                "invalid type: string \"hunter2\", expected a map at line 1 column 59"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":7,\"secrets\":{},\"ttl\":1}}",
                "invalid type: integer `7`, expected a string at line 1 column 37"},
        BadCase{"{\"method\":\"run\",\"params\":{\"command\":\"x\",\"scope\":\"a\"}}",
                "invalid type: string \"a\", expected a sequence at line 1 column 51"},
        BadCase{"{\"method\":\"Status\"}", std::string("unknown variant `Status`, ") + UNKNOWN_TAIL +
                                              " at line 1 column 18"},
        BadCase{"{\"method\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
        BadCase{"{\"method\":\"store\",\"params\":5}",
                "invalid type: integer `5`, expected struct variant Request::Store at line 1 column 28"},
        BadCase{"{\"method\":\"extend\",\"params\":null}",
                "invalid type: null, expected struct variant Request::Extend at line 1 column 32"},
        BadCase{"5", "invalid type: integer `5`, expected adjacently tagged enum Request at line 1 column 1"},
        BadCase{"\"a\\tb\"",
                "invalid type: string \"a\\tb\", expected adjacently tagged enum Request at line 1 column 6"},
        BadCase{"null", "invalid type: null, expected adjacently tagged enum Request at line 1 column 4"},
        BadCase{"{\"method\":\"status\",\"method\":\"status\"}", "duplicate field `method` at line 1 column 27"},
        BadCase{"{\"method\":\"status\",\"params\":null,\"params\":null}",
                "duplicate field `params` at line 1 column 41"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"a\",\"token\":\"b\"}}",
                "duplicate field `token` at line 1 column 47"},
        BadCase{"{\"method\":\"store\",\"params\":{\"secrets\":{},\"ttl\":1}}",
                "missing field `token` at line 1 column 49"},
        BadCase{"{\"method\":\"store\",\"params\":{\"token\":\"t\",\"ttl\":1}}",
                "missing field `secrets` at line 1 column 48"},
        // params before method: the members are checked once the method is known, at the end of the object
        BadCase{"{\"params\":{\"secrets\":{},\"ttl\":1},\"method\":\"store\"}",
                "missing field `token` at line 1 column 50"},
        BadCase{"{\"params\":{\"a\":1},\"method\":\"list\"}",
                "invalid type: map, expected unit variant Request::List at line 1 column 34"},
        BadCase{"{\"params\":{\"token\":\"t\",\"secrets\":{},\"ttl\":1.5},\"method\":\"store\"}",
                "invalid type: floating point `1.5`, expected u64 at line 1 column 64"},
        BadCase{"{\"method\":\"status\"} x", "trailing characters at line 1 column 21"},
        BadCase{"{\"method\":\"status\"", "EOF while parsing an object at line 1 column 18"},
        BadCase{"{\"method\":\"status\",}", "trailing comma at line 1 column 20"},
        BadCase{"{\"method\" \"status\"}", "expected `:` at line 1 column 11"},
        BadCase{"{\"method\":\"status\" \"x\"}", "expected `,` or `}` at line 1 column 20"},
        BadCase{"{method:1}", "key must be a string at line 1 column 2"},
        BadCase{"{\"method\":tru}", "expected ident at line 1 column 14"},
        BadCase{"{\"method\":\"st", "EOF while parsing a string at line 1 column 13"},
        BadCase{"{\"method\":\"sta\ntus\"}", "control character (\\u0000-\\u001F) found while parsing a string "
                                          "at line 2 column 0"},
        BadCase{"{\"method\":\"st\\x\"}", "invalid escape at line 1 column 15"},
        BadCase{"{\"method\":\"status\",\"id\":01}", "invalid number at line 1 column 26"},
        BadCase{"{\"method\":\"status\",\"id\":@}", "expected value at line 1 column 25"},
        BadCase{"[\"status\"]", "invalid length 1, expected adjacently tagged enum Request at line 1 column 10"},
        BadCase{"[]", "invalid length 0, expected adjacently tagged enum Request at line 1 column 2"},
        BadCase{"[\"store\",[\"tok\",{}]]",
                "invalid length 2, expected struct variant Request::Store with 3 elements at line 1 column 19"},
        BadCase{"[\"status\",null,1]", "trailing characters at line 1 column 16"},
        // depth: the request object is level 1; the 128th level is refused, also inside ignored members
        BadCase{"{\"method\":\"status\",\"x\":" + nested(127) + "}",
                "recursion limit exceeded at line 1 column 150"},
        BadCase{"{\"params\":" + std::string(1000000, '['), "recursion limit exceeded at line 1 column 137"},
        BadCase{std::string(1000000, '['),
                "invalid type: sequence, expected variant identifier at line 1 column 1"}));

// Accepted: null params for methods without parameters, members in either order, a trailing LF or
// CRLF, surrounding blanks, unknown members such as "id" with any value, unknown keys inside
// params, and the array form with positional params.
TEST(RequestReading, AcceptsEveryShapeTheProtocolAllows) {
  const char* accepted[] = {
      "{\"method\":\"status\"}",
      "{\"method\":\"status\",\"params\":null}\n",
      "{\"params\":null,\"method\":\"status\"}\r\n",
      "  {\"id\":[1,{\"a\":null}],\"method\":\"list\"}  ",
      "{\"method\":\"extend\",\"params\":{}}",
      "{\"method\":\"extend\",\"params\":{\"ttl\":null}}",
      "{\"method\":\"run\",\"params\":{\"command\":\"ls\",\"scope\":null,\"working_dir\":\"/tmp\",\"x\":[{}]}}",
      "[\"status\",null]",
      "[\"store\",[\"tok\",{\"a\":\"b\"},5]]",
      "{\"method\":\"run\",\"params\":[\"ls\",null,[\"A\"]]}",
  };
  // gtest evaluates the streamed message only on failure, so the second parse runs just to print
  // its error.
  for (const char* text : accepted) EXPECT_TRUE(parse_request(text).ok()) << text << ": " << parse_request(text).error();
  // 126 nested arrays reach level 127, one below the level the rejection table refuses.
  EXPECT_TRUE(parse_request("{\"method\":\"status\",\"x\":" + nested(126) + "}").ok());
}

TEST(RequestReading, ReadsParameters) {
  auto r = parse_request(
      "{\"params\":{\"ttl\":18446744073709551615,\"secrets\":{\"A\":\"1\",\"B\":\"\\u00e9\\ud83d\\ude00\",\"A\":\"3\"},"
      "\"token\":\"dG9r\"},\"method\":\"store\"}");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& store = std::get<request::Store>(*r);
  EXPECT_EQ(store.token, "dG9r");
  EXPECT_EQ(store.ttl, UINT64_MAX);
  // The duplicate "A" collapses into one entry, leaving two names.
  ASSERT_EQ(store.secrets.size(), 2u);
  EXPECT_EQ(store.secrets.at("A"), "3");  // a name given twice keeps its last value
  EXPECT_EQ(store.secrets.at("B"), "\xC3\xA9\xF0\x9F\x98\x80");

  auto run = parse_request("{\"method\":\"run\",\"params\":{\"command\":\"echo $env[K]\",\"scope\":[\"K\",\"L\"]}}");
  ASSERT_TRUE(run.ok());
  const auto& params = std::get<request::Run>(*run);
  EXPECT_EQ(params.command, "echo $env[K]");
  // A member left out of params reads as an empty optional.
  EXPECT_FALSE(params.working_dir.has_value());
  ASSERT_TRUE(params.scope.has_value());
  EXPECT_EQ(*params.scope, (std::vector<std::string>{"K", "L"}));

  auto extend = parse_request("{\"method\":\"extend\",\"params\":{\"ttl\":0}}");
  ASSERT_TRUE(extend.ok());
  // A ttl of 0 is a present value, distinct from an absent one.
  EXPECT_EQ(std::get<request::Extend>(*extend).ttl, std::optional<std::uint64_t>(0));
}

// The audit form of a message keeps its shape and position but never what the request sent: every value the
// message quotes becomes [REDACTED]; the client's own message stays whole.
TEST(RequestReading, AuditFormRedactsEveryQuotedValue) {
  // The message the client gets and its audit form, both without the shared " at line ..." suffix.
  struct Case {
    std::string text;
    std::string client;  // before " at line"
    std::string audit;
  };
  // The list of valid methods comes from the reader, not from the request, so it appears in both
  // forms unchanged.
  const std::string tail = std::string(", ") + UNKNOWN_TAIL;
  const Case cases[] = {
      {R"({"method":"store","params":{"token":"t","secrets":{"PIN":918273645},"ttl":1}})",
       "invalid type: integer `918273645`, expected a string", "invalid type: integer `[REDACTED]`, expected a string"},
      {R"({"method":"reveal_confirm","params":{"challenge":"c","code":123456}})",
       "invalid type: integer `123456`, expected a string", "invalid type: integer `[REDACTED]`, expected a string"},
      {R"({"method":"reveal_confirm","params":{"challenge":"c","code":-7}})",
       "invalid type: integer `-7`, expected a string", "invalid type: integer `[REDACTED]`, expected a string"},
      {R"({"method":"migrate","params":{"old_key":12.75}})", "invalid type: floating point `12.75`, expected a string",
       "invalid type: floating point `[REDACTED]`, expected a string"},
      {R"({"method":"migrate","params":{"old_key":true}})", "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `[REDACTED]`, expected a string"},
      {R"({"method":"hunter2pass"})", "unknown variant `hunter2pass`" + tail, "unknown variant `[REDACTED]`" + tail},
      {R"(["hunter2pass",null])", "unknown variant `hunter2pass`" + tail, "unknown variant `[REDACTED]`" + tail},
      {R"({"method":"add_secrets","params":{"secrets":"s3cr3t-value"}})",
       "invalid type: string \"s3cr3t-value\", expected a map", "invalid type: string \"[REDACTED]\", expected a map"},
      {R"({"method":"store","params":{"token":"t","secrets":{},"ttl":-918273645}})",
       "invalid value: integer `-918273645`, expected u64", "invalid value: integer `[REDACTED]`, expected u64"},
      {R"({"method":"store","params":{"token":"t","secrets":{},"ttl":3600.5}})",
       "invalid type: floating point `3600.5`, expected u64", "invalid type: floating point `[REDACTED]`, expected u64"},
      // Buffered params (params before method) take the other reading path.
      {R"({"params":{"token":"t","secrets":{"PIN":918273645},"ttl":1},"method":"store"})",
       "invalid type: integer `918273645`, expected a string", "invalid type: integer `[REDACTED]`, expected a string"},
      {R"({"params":{"ttl":-55},"method":"extend"})", "invalid value: integer `-55`, expected u64",
       "invalid value: integer `[REDACTED]`, expected u64"},
      {R"({"params":false,"method":"status"})", "invalid type: boolean `false`, expected unit variant Request::Status",
       "invalid type: boolean `[REDACTED]`, expected unit variant Request::Status"},
      {R"({"method":4242})", "invalid type: integer `4242`, expected variant identifier",
       "invalid type: integer `[REDACTED]`, expected variant identifier"},
      // Names the reader itself defines are not request values and stay readable.
      {R"({"method":"store","params":{"token":"t","token":"u"}})", "duplicate field `token`",
       "duplicate field `token`"},
      {R"({"method":"reveal","params":{}})", "missing field `name`", "missing field `name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string audit;
    // Passing a string pointer asks parse_request to fill in the audit form alongside the client's
    // error.
    auto r = parse_request(c.text, &audit);
    ASSERT_FALSE(r.ok());
    const std::size_t at = r.error().find(" at line ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.error().substr(0, at), c.client);
    // The audit form must end with the same position suffix as the client's message.
    EXPECT_EQ(audit, c.audit + r.error().substr(at));
  }
}

// A value planted anywhere a request can carry one, in a request that fails in any way, never reaches the audit
// form of the message.
TEST(RequestReading, PlantedValuesNeverReachTheAuditForm) {
  // "@" marks where the planted value goes. The shapes cover the method name in both the object
  // and array forms, each parameter kind, the positional params form, and params read before and
  // after the method.
  const char* const shapes[] = {
      R"({"method":"@","params":{}})",
      R"(["@",null])",
      R"({"method":"store","params":{"token":"t","secrets":{"K":@},"ttl":1}})",
      R"({"method":"store","params":{"token":@,"secrets":{},"ttl":1}})",
      R"({"method":"store","params":{"token":"t","secrets":{},"ttl":@}})",
      R"({"params":{"token":"t","secrets":{"K":@},"ttl":1},"method":"store"})",
      R"({"params":{"ttl":@},"method":"extend"})",
      R"({"method":"reveal_confirm","params":{"challenge":"c","code":@}})",
      R"({"method":"reveal_confirm","params":["c",@]})",
      R"({"method":"run","params":{"command":"ls","scope":@}})",
      R"({"method":"run","params":{"command":"ls","working_dir":@}})",
      R"({"method":"migrate","params":{"old_key":@}})",
      R"({"method":"add_secrets","params":{"secrets":@}})",
      R"({"method":"clear","params":@})",
      R"({"method":@})",
  };
  // A fixed seed makes the 3000 rounds the same on every run.
  std::mt19937_64 rng(20261217);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int round = 0; round < 3000; ++round) {
    const std::string shape = shapes[rng() % std::size(shapes)];
    std::string planted, literal;
    switch (rng() % 4) {
      case 0:  // a number
        // Numbers have at least six digits, so finding one in the audit text cannot come from a
        // short match such as the column number.
        planted = std::to_string(100000 + rng() % 900000000);
        if (rng() % 3 == 0) planted = "-" + planted;
        if (rng() % 3 == 0) planted += ".25";
        literal = planted;
        break;
      case 1:  // text where a string belongs, or as a method name
      case 2:
        // Eight characters drawn from a 64-character alphabet, with no quote or backslash, so the
        // text needs no escaping.
        for (int i = 0; i < 8; ++i) planted.push_back(alphabet[rng() % alphabet.size()]);
        literal = "\"" + planted + "\"";
        break;
      default:  // a boolean: its word is the value
        planted = rng() % 2 ? "true" : "false";
        literal = planted;
        break;
    }
    std::string text = shape;
    const std::size_t hole = text.find('@');
    // Inside a quoted method name the literal is the bare text.
    text.replace(hole, 1, text[hole - 1] == '"' ? planted : literal);
    // Half the time break the request further along (a truncation or a stray byte after the value).
    if (rng() % 2) text = text.substr(0, hole + planted.size() + 1 + rng() % 6);
    std::string audit;
    auto r = parse_request(text, &audit);
    if (r.ok()) continue;
    // Every rejected request must give an audit form, so an empty one cannot pass as redacted.
    ASSERT_FALSE(audit.empty()) << text;
    if (planted == "true" || planted == "false") {
      // Booleans are searched with the backticks in which a message quotes a value, because the
      // bare words are short.
      EXPECT_EQ(audit.find("`" + planted + "`"), std::string::npos) << text << " -> " << audit;
    } else {
      EXPECT_EQ(audit.find(planted), std::string::npos) << text << " -> " << audit;
    }
  }
}

TEST(ResponseWriting, MembersInWireOrderAndMinimalEscaping) {
  EXPECT_EQ(to_json(Response::ok()), "{\"success\":true}");
  EXPECT_EQ(to_json(Response::error("No active session")), "{\"success\":false,\"error\":\"No active session\"}");
  EXPECT_EQ(to_json(Response::ok(StatusData{true, -1})), "{\"success\":true,\"data\":{\"active\":true,\"remaining\":-1}}");
  EXPECT_EQ(to_json(Response::ok(RunData{3, "a\tb\nc\"\\\x01\x1f\x7f\xC3\xA9\r\b\f"})),
            "{\"success\":true,\"data\":{\"exit_code\":3,\"output\":\"a\\tb\\nc\\\"\\\\\\u0001\\u001f\x7f\xC3\xA9\\r"
            "\\b\\f\"}}");
  EXPECT_EQ(to_json(Response::ok(NamesData{{"A", "b"}})), "{\"success\":true,\"data\":{\"names\":[\"A\",\"b\"]}}");
  // An empty name list still writes "names" as [].
  EXPECT_EQ(to_json(Response::ok(NamesData{})), "{\"success\":true,\"data\":{\"names\":[]}}");
  EXPECT_EQ(to_json(Response::ok(ChallengeData{"id", "Reveal secret: X", "012345"})),
            "{\"success\":true,\"data\":{\"challenge\":\"id\",\"prompt\":\"Reveal secret: X\",\"code\":\"012345\"}}");
  EXPECT_EQ(to_json(Response::ok(CountData{2})), "{\"success\":true,\"data\":{\"count\":2}}");
  EXPECT_EQ(to_json(Response::ok(RemainingData{3599})), "{\"success\":true,\"data\":{\"remaining\":3599}}");
  SecretMap one{{"K", "v"}};
  EXPECT_EQ(to_json(Response::ok(SecretsData{one})), "{\"success\":true,\"data\":{\"secrets\":{\"K\":\"v\"}}}");
}

// The line in pieces is byte for byte the whole line, wherever the pieces cut the output (through escapes and
// multi-byte characters alike); only a large run output comes in pieces.
TEST(ResponseWriting, PiecesJoinToTheWholeLine) {
  // The alphabet mixes quotes, backslashes, control bytes and multi-byte sequences, so piece
  // boundaries fall inside escapes and characters.
  std::mt19937 rng(7);
  const std::string alphabet = "ab \"\\\n\t\x01\x1f\x7f\xC3\xA9\xE2\x82\xAC";
  std::string random_text;
  for (int i = 0; i < 5000; ++i) random_text.push_back(alphabet[rng() % alphabet.size()]);
  for (const std::string& output :
       {std::string(), std::string("x"), std::string("\""), std::string(17, '\n'), random_text}) {
    for (const std::size_t piece_size : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{4096},
                                         std::size_t{1} << 20}) {
      // The output is escaped between the given prefix and suffix and handed out in pieces set by
      // piece_size.
      StreamedText line = stream_output("<", to_wiped(output), ">", piece_size);
      // more is expected to be set for every output here, the empty one included.
      ASSERT_TRUE(line.more);
      std::string expected;
      json::write_string(expected, output);
      // write_string encloses the text in quotes; they are stripped here because the prefix and
      // suffix take their place.
      EXPECT_EQ(testing::joined(std::move(line)), "<" + expected.substr(1, expected.size() - 2) + ">")
          << "output of " << output.size() << " bytes in pieces of " << piece_size;
    }
  }
  std::string large;
  while (large.size() <= STREAMED_OUTPUT) large += random_text;
  const std::vector<std::pair<Response, bool>> responses = {
      {Response::error("No active session"), false},
      {Response::ok(StatusData{true, 5}), false},
      {Response::ok(RunData{-2, to_wiped(random_text)}), false},
      {Response::ok(RunData{7, to_wiped(large)}), true},
  };
  for (const auto& [response, in_pieces] : responses) {
    // Only the run output longer than STREAMED_OUTPUT is expected in pieces; the 5000-byte run
    // output stays whole.
    EXPECT_EQ(static_cast<bool>(to_streamed_json(response).more), in_pieces);
    // Whether in pieces or not, the joined text must equal to_json byte for byte.
    EXPECT_EQ(testing::joined(to_streamed_json(response)), to_json(response));
  }
}

// A revealed value or key inside a response leaves no copy behind in the objects it passed through.
TEST(ResponseWriting, SecretDataWipesWhatItLeaves) {
  ValueData value(std::string("hunter2"));
  ValueData moved(std::move(value));
  EXPECT_EQ(moved.value, "hunter2");
  EXPECT_TRUE(value.value.empty());  // NOLINT(bugprone-use-after-move)
  // The moved-from value must be empty with every byte of its remaining buffer zeroed, out to the
  // full capacity.
  for (std::size_t i = 0; i < value.value.capacity(); ++i) EXPECT_EQ(value.value.data()[i], '\0') << i;
  KeyData key(std::string(44, 'k'));
  KeyData other(std::string("old"));
  // Move assignment must also empty its source, as the next check requires.
  other = std::move(key);
  EXPECT_EQ(other.key, std::string(44, 'k'));
  EXPECT_TRUE(key.key.empty());  // NOLINT(bugprone-use-after-move)
  Response response = Response::ok(std::move(moved));
  EXPECT_EQ(to_json(response), "{\"success\":true,\"data\":{\"value\":\"hunter2\"}}");
}

TEST(Json, FormatsDoublesInShortestForm) {
  // Doubles with an integral value keep ".0", and exponents have no "+" or leading zeros.
  // 1234567890123456.0 stays in plain digits while 1e16 switches to exponent form.
  const std::pair<double, const char*> cases[] = {
      {3600.0, "3600.0"}, {1.5, "1.5"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {0.001234, "0.001234"},
      {1e-7, "1e-7"}, {1e300, "1e300"}, {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e16, "1e16"}, {1234567890123456.0, "1234567890123456.0"}, {0.1, "0.1"}, {123.456, "123.456"}};
  for (auto [v, text] : cases) EXPECT_EQ(json::format_double(v), text);
}

TEST(Json, GenericValuesRoundTripWithMembersOrderedByName) {
  // "b" is given twice, and the later string replaces the array.
  auto v = json::parse(" {\"b\":[1,-2,1.5,true,null],\"a\":{\"x\":\"\\u00e9\"},\"b\":\"last\"} ");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(json::dump(*v), "{\"a\":{\"x\":\"\xC3\xA9\"},\"b\":\"last\"}");
  // The generic parser reports errors with the same line and column positions as the request
  // reader.
  EXPECT_EQ(json::parse("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(json::parse("{\"a\":1} {").error(), "trailing characters at line 1 column 9");
}

}  // namespace
}  // namespace zelk
