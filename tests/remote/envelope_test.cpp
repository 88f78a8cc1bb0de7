// The request envelope's reader (diagnostics, duplicates, redaction of its audit message), the method it names,
// the canonical inner request, and the response envelope around local responses.
#include "remote/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "joined_text.hpp"

namespace zelk {
namespace {

// parse_remote_request() yields the token and the request as an untyped value. request_method()
// names the method, or "unknown" when the request is not an object with a string "method".
// canonical_request() writes the value back with each object's members sorted.
TEST(RemoteEnvelope, ReadsTokenAndRequestWhateverElseIsThere) {
  struct Case {
    std::string line;
    std::string method;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {R"({"token":"t","request":{"method":"status"}})"
       "\n",
       "status", R"({"method":"status"})"},
      // members in any order, extra members ignored, the inner request's members sorted, the last duplicate kept
      {R"({"id":[1,{"x":null}],"request":{"params":{"z":1,"a":[true]},"method":"list","method":"run"},"token":"t"})",
       "run", R"({"method":"run","params":{"a":[true],"z":1}})"},
      {R"({"token":"t","request":null})", "unknown", "null"},
      {R"({"token":"t","request":{"params":null}})", "unknown", R"({"params":null})"},
      {R"({"token":"t","request":{"method":5}})", "unknown", R"({"method":5})"},
      {R"({"token":"t","request":["status",null]})", "unknown", R"(["status",null])"},
      {R"({"token":"t","request":{"method":"store","params":{"ttl":3600.0,"s":"\u00e9\n"}}})", "store",
       "{\"method\":\"store\",\"params\":{\"s\":\"\xc3\xa9\\n\",\"ttl\":3600.0}}"},
      {R"(["t",{"method":"status"}])", "status", R"({"method":"status"})"},
  };
  for (const auto& c : cases) {
    // This is not const because the request is moved into canonical_request() below.
    Result<RemoteRequest> envelope = parse_remote_request(c.line);
    ASSERT_TRUE(envelope.ok()) << c.line << ": " << envelope.error();
    EXPECT_EQ(envelope->token, "t");
    EXPECT_EQ(request_method(envelope->request), c.method) << c.line;
    EXPECT_EQ(canonical_request(std::move(envelope->request)), c.canonical) << c.line;
  }
}

TEST(RemoteEnvelope, RefusesMalformedEnvelopesWithTheReadersMessage) {
  // The prefix before the first bracket is 23 characters, so with 127 brackets the reader stops at
  // column 23 + 127 = 150.
  const std::string deep = R"({"token":"t","request":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {R"({"request":null})", "missing field `token` at line 1 column 16"},
      {R"({"token":"t"})", "missing field `request` at line 1 column 13"},
      {R"({"token":"t","token":"u","request":1})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":"t","request":1,"request":2})", "duplicate field `request` at line 1 column 34"},
      {R"({"token":7,"request":1})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {R"({"token":"t","request":{"method":"status"}} x)", "trailing characters at line 1 column 45"},
      {R"({"token":"t","request":{"method":"status"})", "EOF while parsing an object at line 1 column 42"},
      {R"("just text")", "invalid type: string \"just text\", expected struct RemoteRequest at line 1 column 11"},
      {R"(["t"])", "invalid length 1, expected struct RemoteRequest with 2 elements at line 1 column 5"},
      {deep, "recursion limit exceeded at line 1 column 150"},
  };
  for (const auto& [line, message] : cases) {
    const Result<RemoteRequest> envelope = parse_remote_request(line);
    ASSERT_FALSE(envelope.ok()) << line;
    EXPECT_EQ(envelope.error(), message) << line;
  }
  // One level less than the limit is still a request.
  const std::string deepest = R"({"token":"t","request":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_remote_request(deepest).ok());
}

// The optional second argument receives a message for the audit log. It keeps the position but
// must quote none of the line, whether the bad part is the token's type, an unterminated string or
// an array-form envelope.
TEST(RemoteEnvelope, AuditMessageHoldsNoRequestText) {
  const std::vector<std::string> lines = {
      R"("hunter2-value")",
      R"({"token":["hunter2-value"],"request":1})",
      R"({"token":987654321,"request":1})",
      R"({"token":{"k":"hunter2-value"},"request":1})",
      R"({"token":"t","request":{"method":"store"},"extra":"hunter2-value)",
      R"(["hunter2-value"])",
      R"(["hunter2-value",1,2])",
  };
  for (const auto& line : lines) {
    std::string audit;
    const Result<RemoteRequest> envelope = parse_remote_request(line, &audit);
    ASSERT_FALSE(envelope.ok()) << line;
    // The audit message still carries the position, so removing the text did not remove the whole
    // message.
    EXPECT_NE(audit.find(" at line 1 column "), std::string::npos) << audit;
    EXPECT_EQ(audit.find("hunter2"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("987654321"), std::string::npos) << audit;
  }
}

// wrap_response() puts the whole local response, with its own "success", under "data". Inside it
// the members come out sorted ("data" before "success"), while the envelope keeps "success" first.
// A local error becomes the envelope's "error" with no "data".
TEST(RemoteEnvelope, WrapsLocalResponses) {
  const std::vector<std::pair<Response, std::string>> cases = {
      {Response::ok(StatusData{true, -1}),
       R"({"success":true,"data":{"data":{"active":true,"remaining":-1},"success":true}})"},
      {Response::ok(), R"({"success":true,"data":{"success":true}})"},
      {Response::ok(RunData{3, "a\tb\n"}),
       R"({"success":true,"data":{"data":{"exit_code":3,"output":"a\tb\n"},"success":true}})"},
      {Response::error("No active session"), R"({"success":false,"error":"No active session"})"},
  };
  for (const auto& [local, wire] : cases) EXPECT_EQ(to_json(wrap_response(local)), wire);
  // failure() builds an error envelope with no local response behind it.
  EXPECT_EQ(to_json(RemoteResponse::failure("Authentication failed")),
            R"({"success":false,"error":"Authentication failed"})");
}

// A large run output is wrapped without building the local line or its value: the pieces must join to exactly
// what wrapping the local response gives, escapes and multi-byte characters included.
TEST(RemoteEnvelope, ALargeRunOutputIsWrappedInPiecesToTheSameLine) {
  // Each line carries a quote, a tab, a backslash, a two-byte character and a control byte, so
  // every kind of escape crosses the boundaries between pieces.
  std::string large;
  // Because the condition is <=, the loop ends only once the text is strictly longer than
  // STREAMED_OUTPUT.
  for (int i = 0; large.size() <= STREAMED_OUTPUT; ++i) {
    large += "line \"" + std::to_string(i) + "\"\t\\ \xC3\xA9\x01\n";
  }
  // Only the run output larger than STREAMED_OUTPUT comes in pieces. A short run output, a status
  // and an error each come back as a single line.
  const std::vector<std::pair<Response, bool>> cases = {
      {Response::ok(RunData{-1, to_wiped(large)}), true},
      {Response::ok(RunData{0, to_wiped(large.substr(0, 100))}), false},
      {Response::ok(StatusData{false, 0}), false},
      {Response::error("No active session"), false},
  };
  for (const auto& [local, in_pieces] : cases) {
    // line.more is set only when further pieces follow the first.
    StreamedText line = wrapped_line(local);
    EXPECT_EQ(static_cast<bool>(line.more), in_pieces);
    // joined() consumes the line, and the result must match the whole line byte for byte.
    EXPECT_EQ(testing::joined(std::move(line)), to_json(wrap_response(local)));
  }
}

// The allowed names are each quoted, separated by ", " and put between brackets, with "[]" for
// none. A quote inside a name is escaped.
TEST(RemoteEnvelope, NamesTheAllowedMethodsInTheRefusal) {
  EXPECT_EQ(method_refusal("reveal", {"status", "list", "run"}),
            R"(Method 'reveal' not allowed over remote connections. Allowed: ["status", "list", "run"])");
  EXPECT_EQ(method_refusal("unknown", {}), "Method 'unknown' not allowed over remote connections. Allowed: []");
  EXPECT_EQ(method_refusal("x", {"a\"b"}), R"(Method 'x' not allowed over remote connections. Allowed: ["a\"b"])");
}

}  // namespace
}  // namespace zelk
