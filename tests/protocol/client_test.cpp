// The client's half: every request written by to_json reads back to the same request, and responses read per
// method, including the shapes a daemon must not send.
#include <gtest/gtest.h>

#include <string>

#include "protocol/protocol.hpp"

namespace zelk {
namespace {

// One request of every method, with the awkward values: quotes, line feeds, non-ASCII, empty maps.
std::vector<Request> every_request() {
  // bare leaves both optionals absent, full carries quotes, a tab, a line feed and a non-ASCII
  // path, and empty_scope has a scope that is present but empty, which must not read back as
  // absent.
  request::Run bare{"true", std::nullopt, std::nullopt};
  request::Run full{"echo \"$env[A]\"\n\tdone", "/tmp/d\xc3\xbcr", std::vector<std::string>{"A", "B C"}};
  request::Run empty_scope{"x", std::nullopt, std::vector<std::string>{}};
  // The extremes of each optional appear too: Unlock without a ttl and with zero, Extend without a
  // ttl and with the largest u64, and Store with an empty token, an empty map and a ttl of zero.
  return {
      request::Store{"QUJD", SecretMap{{"A", "v=1\n\"q\""}, {"\xc3\xa9", ""}}, 3600},
      request::Store{"", SecretMap{}, 0},
      request::Clear{},
      request::Status{},
      request::List{},
      bare,
      full,
      empty_scope,
      request::Reveal{"db pass"},
      request::RevealConfirm{"abc", "012345"},
      request::RevealAll{},
      request::RevealAllConfirm{"nonce", "999999"},
      request::AddSecrets{SecretMap{{"K", "\x01\x7f"}}},
      request::Unlock{std::nullopt},
      request::Unlock{std::uint64_t{0}},
      request::CheckHello{},
      request::Extend{std::nullopt},
      request::Extend{std::uint64_t{18446744073709551615ull}},
      request::BackupKey{},
      request::Migrate{std::string(44, 'k')},
  };
}

// Equality through the writer, which is deterministic for equal requests up to the secrets' order.
bool same(const Request& a, const Request& b) {
  // Requests of different methods never match, and equal indexes guarantee that get_if on b below
  // cannot return null.
  if (a.index() != b.index()) return false;
  if (auto* s = std::get_if<request::Store>(&a)) {
    auto* t = std::get_if<request::Store>(&b);
    // Secrets are compared as maps, so the order in which to_json wrote their members does not
    // matter.
    return s->token == t->token && s->ttl == t->ttl && s->secrets == t->secrets;
  }
  if (auto* s = std::get_if<request::AddSecrets>(&a)) return s->secrets == std::get<request::AddSecrets>(b).secrets;
  // Methods without a map compare by their written lines.
  return to_json(a) == to_json(b);
}

TEST(RequestWriting, EveryMethodReadsBackUnchanged) {
  for (const Request& r : every_request()) {
    const std::string line = to_json(r);
    // Line feeds inside values must come out escaped, so a written request never contains a raw
    // line feed.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = parse_request(line);
    ASSERT_TRUE(back.ok()) << line << " -> " << back.error();
    EXPECT_TRUE(same(r, *back)) << line;
  }
}

TEST(RequestWriting, ExactShapes) {
  EXPECT_EQ(to_json(request::Status{}), "{\"method\":\"status\"}");
  // An Extend without a ttl writes an empty params object and omits "ttl", while Status writes no
  // params at all; likewise, Run omits an absent working_dir.
  EXPECT_EQ(to_json(request::Extend{}), "{\"method\":\"extend\",\"params\":{}}");
  EXPECT_EQ(to_json(request::Unlock{std::uint64_t{90}}), "{\"method\":\"unlock\",\"params\":{\"ttl\":90}}");
  EXPECT_EQ(to_json(request::Run{"ls", std::nullopt, std::vector<std::string>{"A"}}),
            "{\"method\":\"run\",\"params\":{\"command\":\"ls\",\"scope\":[\"A\"]}}");
  // The index is the method's position in the method list, so reveal_all, eighth in that list,
  // gets 7; names must match exactly, so "Status" is unknown.
  EXPECT_EQ(method_index("reveal_all"), 7u);
  EXPECT_EQ(method_index("Status"), std::nullopt);
}

// The optional is dereferenced without a check, so callers must pass a known method name.
std::size_t index_of(const char* method) { return *method_index(method); }

struct ReadCase {
  const char* method;
  std::string line;
  std::string written;  // the response written back by to_json, or "!" + the start of the error
};

class ResponseReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ResponseReading, ReadsWhatTheMethodProduces) {
  const ReadCase& c = GetParam();
  auto r = parse_response(c.line, index_of(c.method));
  // A written value that starts with '!' marks a case the reader must reject; the rest is the
  // prefix the error must begin with.
  if (c.written.rfind('!', 0) == 0) {
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().rfind(c.written.substr(1), 0), 0u) << r.error();
    return;
  }
  ASSERT_TRUE(r.ok()) << c.line << " -> " << r.error();
  // Writing the response back normalises it: the "id" member is dropped, "success" goes first, and
  // a trailing line feed is ignored.
  EXPECT_EQ(to_json(*r), c.written);
}

// The daemon's own writer produces the expected lines: reading them back must give the same text.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseReading,
    ::testing::Values(
        ReadCase{"store", "{\"success\":true}\n", "{\"success\":true}"},
        ReadCase{"clear", "{\"success\":false,\"error\":\"x\\ny\"}", "{\"success\":false,\"error\":\"x\\ny\"}"},
        ReadCase{"status", "{\"success\":true,\"data\":{\"active\":true,\"remaining\":-1}}",
                 "{\"success\":true,\"data\":{\"active\":true,\"remaining\":-1}}"},
        ReadCase{"list", "{\"data\":{\"names\":[\"A\",\"B\"]},\"success\":true,\"id\":7}",
                 "{\"success\":true,\"data\":{\"names\":[\"A\",\"B\"]}}"},
        ReadCase{"run", "{\"success\":true,\"data\":{\"exit_code\":-1,\"output\":\"a\\tb\"}}",
                 "{\"success\":true,\"data\":{\"exit_code\":-1,\"output\":\"a\\tb\"}}"},
        ReadCase{"reveal", "{\"success\":true,\"data\":{\"challenge\":\"c\",\"prompt\":\"p\",\"code\":\"1\"}}",
                 "{\"success\":true,\"data\":{\"challenge\":\"c\",\"prompt\":\"p\",\"code\":\"1\"}}"},
        ReadCase{"reveal_confirm", "{\"success\":true,\"data\":{\"value\":\"v\"}}",
                 "{\"success\":true,\"data\":{\"value\":\"v\"}}"},
        ReadCase{"reveal_all_confirm", "{\"success\":true,\"data\":{\"secrets\":{\"A\":\"1\"}}}",
                 "{\"success\":true,\"data\":{\"secrets\":{\"A\":\"1\"}}}"},
        ReadCase{"check_hello", "{\"success\":true,\"data\":{\"available\":false}}",
                 "{\"success\":true,\"data\":{\"available\":false}}"},
        ReadCase{"migrate", "{\"success\":true,\"data\":{\"count\":3}}", "{\"success\":true,\"data\":{\"count\":3}}"},
        ReadCase{"extend", "{\"success\":true,\"data\":{\"remaining\":59}}",
                 "{\"success\":true,\"data\":{\"remaining\":59}}"},
        ReadCase{"backup_key", "{\"success\":true,\"data\":{\"key\":\"k\"}}",
                 "{\"success\":true,\"data\":{\"key\":\"k\"}}"},
        // What a daemon must not send.
        ReadCase{"status", "", "!malformed response: EOF while parsing"},
        ReadCase{"status", "[true]", "!malformed response: not an object"},
        ReadCase{"status", "{\"success\":1}", "!malformed response: field `success` is not a boolean"},
        ReadCase{"status", "{\"success\":false}", "!malformed response: missing field `error`"},
        ReadCase{"status", "{\"success\":true}", "!malformed response: missing field `data`"},
        ReadCase{"clear", "{\"success\":true,\"data\":{}}", "!malformed response: unexpected `data`"},
        ReadCase{"run", "{\"success\":true,\"data\":{\"exit_code\":2147483648,\"output\":\"\"}}",
                 "!malformed response: field `exit_code` is not an integer in range"},
        ReadCase{"add_secrets", "{\"success\":true,\"data\":{\"count\":-1}}",
                 "!malformed response: field `count` is not an unsigned integer"},
        ReadCase{"reveal_all_confirm", "{\"success\":true,\"data\":{\"secrets\":{\"A\":1}}}",
                 "!malformed response: field `secrets` is not an object of strings"},
        ReadCase{"list", "{\"success\":true,\"data\":[]}", "!malformed response: field `data` is not an object"}));

}  // namespace
}  // namespace zelk
