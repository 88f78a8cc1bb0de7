// Request reading (exact diagnostics and positions) and response writing.
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"

namespace zelk {
namespace {

const char* const UNKNOWN_TAIL =
    "expected one of `store`, `clear`, `status`, `list`, `run`, `reveal`, `reveal_confirm`, `reveal_all`, "
    "`reveal_all_confirm`, `add_secrets`, `unlock`, `check_hello`, `extend`, `backup_key`, `migrate`";

struct BadCase {
  std::string text;
  std::string message;
};

class RejectedRequest : public ::testing::TestWithParam<BadCase> {};

TEST_P(RejectedRequest, GivesTheExactMessage) {
  auto r = parse_request(GetParam().text);
  const std::string shown = GetParam().text.substr(0, 120);
  ASSERT_FALSE(r.ok()) << shown;
  EXPECT_EQ(r.error(), GetParam().message) << shown;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
  for (const char* text : accepted) EXPECT_TRUE(parse_request(text).ok()) << text << ": " << parse_request(text).error();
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
  ASSERT_EQ(store.secrets.size(), 2u);
  EXPECT_EQ(store.secrets.at("A"), "3");  // a name given twice keeps its last value
  EXPECT_EQ(store.secrets.at("B"), "\xC3\xA9\xF0\x9F\x98\x80");

  auto run = parse_request("{\"method\":\"run\",\"params\":{\"command\":\"echo $env[K]\",\"scope\":[\"K\",\"L\"]}}");
  ASSERT_TRUE(run.ok());
  const auto& params = std::get<request::Run>(*run);
  EXPECT_EQ(params.command, "echo $env[K]");
  EXPECT_FALSE(params.working_dir.has_value());
  ASSERT_TRUE(params.scope.has_value());
  EXPECT_EQ(*params.scope, (std::vector<std::string>{"K", "L"}));

  auto extend = parse_request("{\"method\":\"extend\",\"params\":{\"ttl\":0}}");
  ASSERT_TRUE(extend.ok());
  EXPECT_EQ(std::get<request::Extend>(*extend).ttl, std::optional<std::uint64_t>(0));
}

TEST(RequestReading, AuditFormHidesQuotedRequestText) {
  std::string audit;
  auto r = parse_request("{\"method\":\"store\",\"params\":{\"token\":\"t\",\"secrets\":[\"s3cr3t-value\"],\"ttl\":1}}",
                         &audit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: sequence, expected a map at line 1 column 50");
  r = parse_request("{\"method\":\"add_secrets\",\"params\":{\"secrets\":\"s3cr3t-value\"}}", &audit);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(audit, "invalid type: string \"[REDACTED]\", expected a map at line 1 column 58");
}

TEST(ResponseWriting, MembersInWireOrderAndMinimalEscaping) {
  EXPECT_EQ(to_json(Response::ok()), "{\"success\":true}");
  EXPECT_EQ(to_json(Response::error("No active session")), "{\"success\":false,\"error\":\"No active session\"}");
  EXPECT_EQ(to_json(Response::ok(StatusData{true, -1})), "{\"success\":true,\"data\":{\"active\":true,\"remaining\":-1}}");
  EXPECT_EQ(to_json(Response::ok(RunData{3, "a\tb\nc\"\\\x01\x1f\x7f\xC3\xA9\r\b\f"})),
            "{\"success\":true,\"data\":{\"exit_code\":3,\"output\":\"a\\tb\\nc\\\"\\\\\\u0001\\u001f\x7f\xC3\xA9\\r"
            "\\b\\f\"}}");
  EXPECT_EQ(to_json(Response::ok(NamesData{{"A", "b"}})), "{\"success\":true,\"data\":{\"names\":[\"A\",\"b\"]}}");
  EXPECT_EQ(to_json(Response::ok(NamesData{})), "{\"success\":true,\"data\":{\"names\":[]}}");
  EXPECT_EQ(to_json(Response::ok(ChallengeData{"id", "Reveal secret: X", "012345"})),
            "{\"success\":true,\"data\":{\"challenge\":\"id\",\"prompt\":\"Reveal secret: X\",\"code\":\"012345\"}}");
  EXPECT_EQ(to_json(Response::ok(CountData{2})), "{\"success\":true,\"data\":{\"count\":2}}");
  EXPECT_EQ(to_json(Response::ok(RemainingData{3599})), "{\"success\":true,\"data\":{\"remaining\":3599}}");
  SecretMap one{{"K", "v"}};
  EXPECT_EQ(to_json(Response::ok(SecretsData{one})), "{\"success\":true,\"data\":{\"secrets\":{\"K\":\"v\"}}}");
}

TEST(Json, FormatsDoublesInShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {3600.0, "3600.0"}, {1.5, "1.5"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {0.001234, "0.001234"},
      {1e-7, "1e-7"}, {1e300, "1e300"}, {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e16, "1e16"}, {1234567890123456.0, "1234567890123456.0"}, {0.1, "0.1"}, {123.456, "123.456"}};
  for (auto [v, text] : cases) EXPECT_EQ(json::format_double(v), text);
}

TEST(Json, GenericValuesRoundTripWithMembersOrderedByName) {
  auto v = json::parse(" {\"b\":[1,-2,1.5,true,null],\"a\":{\"x\":\"\\u00e9\"},\"b\":\"last\"} ");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(json::dump(*v), "{\"a\":{\"x\":\"\xC3\xA9\"},\"b\":\"last\"}");
  EXPECT_EQ(json::parse("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(json::parse("{\"a\":1} {").error(), "trailing characters at line 1 column 9");
}

}  // namespace
}  // namespace zelk
