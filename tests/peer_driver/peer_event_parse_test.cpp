// The C++ side's reading of peer.js's JSON lines.
#include <gtest/gtest.h>

#include <string>

#include "support/ws_peer.h"

namespace {

using testsupport::Json;
using testsupport::ParseJson;
using testsupport::ParsePeerEvent;

// `expected` is the decoded byte string, written with \x escapes where it is not ASCII.
struct StringCase {
  const char* json;
  std::string expected;  // UTF-8 bytes
};

TEST(ParseJson, StringEscapesBecomeUtf8) {
  const StringCase cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},         // surrogate pair
      {R"("\ud800x")", "\xEF\xBF\xBD" "x"},               // lone high surrogate
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},          // high surrogate, then no low one
      {R"("\udc00")", "\xEF\xBF\xBD"},                     // lone low surrogate
      {"\"\xE8\xBE\x93\xE5\x85\xA5\"", "\xE8\xBE\x93\xE5\x85\xA5"},  // raw UTF-8 kept
      {R"("")", ""},
  };
  // Each case must parse as a string, not merely parse, before its bytes are compared.
  for (const auto& c : cases) {
    std::optional<Json> v = ParseJson(c.json);
    ASSERT_TRUE(v) << c.json;
    ASSERT_TRUE(v->IsString()) << c.json;
    EXPECT_EQ(v->String(), c.expected) << c.json;
  }
}

TEST(ParseJson, NumbersAndLiterals) {
  const struct {
    const char* json;
    double number;
  } numbers[] = {{"0", 0}, {"-7", -7}, {"4147204", 4147204}, {"1.5", 1.5}, {"-2.5e3", -2500}, {"1E2", 100}};
  for (const auto& c : numbers) {
    std::optional<Json> v = ParseJson(c.json);
    ASSERT_TRUE(v && v->IsNumber()) << c.json;
    EXPECT_EQ(v->Number(), c.number) << c.json;
  }
  // The argument to Bool does not override a real boolean: "true" gives true with false passed,
  // and "false" gives false with true passed.
  ASSERT_TRUE(ParseJson("true") && ParseJson("true")->Bool(false));
  ASSERT_TRUE(ParseJson("false") && ParseJson("false")->IsBool());
  EXPECT_FALSE(ParseJson("false")->Bool(true));
  // Whitespace around a top-level value is accepted.
  ASSERT_TRUE(ParseJson(" null ") && ParseJson(" null ")->IsNull());
}

TEST(ParseJson, NestedObjectsAndArrays) {
  std::optional<Json> v = ParseJson(R"( {"a": [1, "x", {"b": null}], "c": {"d": true}, "e": []} )");
  ASSERT_TRUE(v && v->IsObject());
  const Json* a = v->Find("a");
  ASSERT_TRUE(a && a->IsArray());
  ASSERT_EQ(a->Items().size(), 3u);
  EXPECT_EQ(a->Items()[0].Number(), 1);
  EXPECT_EQ(a->Items()[1].String(), "x");
  ASSERT_TRUE(a->Items()[2].Find("b"));
  EXPECT_TRUE(a->Items()[2].Find("b")->IsNull());
  ASSERT_TRUE(v->Find("c") && v->Find("c")->Find("d"));
  EXPECT_TRUE(v->Find("c")->Find("d")->Bool());
  ASSERT_TRUE(v->Find("e"));
  EXPECT_TRUE(v->Find("e")->Items().empty());
  // Find returns nullptr for an absent key, and also on a value that is not an object.
  EXPECT_EQ(v->Find("missing"), nullptr);
  EXPECT_EQ(a->Find("a"), nullptr);  // not an object
}

TEST(ParseJson, RejectsMalformedText) {
  // Each entry breaks exactly one rule: an unfinished value, a trailing comma, a missing
  // separator, text after the value, a raw newline or bad escape in a string, a leading zero, a
  // number with nothing after '-', '.' or 'e', a partial literal, or an unquoted key.
  const char* bad[] = {
      "",          "{",          "{\"a\":}",     "{\"a\":1,}",   "[1 2]",        "[1,]",
      "\"open",    "{\"a\":1} x", "\"a\nb\"",    R"("\x")",      R"("\u12")",    R"("\u12g4")",
      "01",        "-",          "1.",           "1e",           "tru",          "{a:1}",
      "{\"a\" 1}", "nul",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseJson(text)) << text;
  // Nesting is bounded so a hostile line cannot exhaust the stack.
  EXPECT_FALSE(ParseJson(std::string(10000, '[') + std::string(10000, ']')));
  // Twenty levels must still parse, so the nesting limit lies between 20 and 10000.
  EXPECT_TRUE(ParseJson(std::string(20, '[') + std::string(20, ']')));
}

// The base64 payload is decoded to bytes, while head and sha1 are kept as the text given; with no
// "text" field the text stays empty.
TEST(ParsePeerEvent, MessageFields) {
  auto e = ParsePeerEvent(
      R"({"ev":"message","binary":true,"size":7,"head":"01010101414243","sha1":"ab","stream":"video","payload":"AQEBAUFCQw=="})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ev, "message");
  EXPECT_TRUE(e->binary);
  EXPECT_EQ(e->size, 7);
  EXPECT_EQ(e->head, "01010101414243");
  EXPECT_EQ(e->sha1, "ab");
  EXPECT_EQ(e->stream, "video");
  EXPECT_FALSE(e->text);
  ASSERT_TRUE(e->payload);
  EXPECT_EQ(*e->payload, std::string("\x01\x01\x01\x01" "ABC"));

  auto t = ParsePeerEvent(R"({"ev":"message","binary":true,"size":3,"text":"\u8f93x"})");
  ASSERT_TRUE(t && t->text);
  EXPECT_EQ(*t->text, "\xE8\xBE\x93x");
  EXPECT_EQ(t->stream, "");
}

// Inputs of length 0, 1, 2 and 3 bytes cover every padding form, and "+/+/" checks that both
// alphabet symbols decode.
TEST(ParsePeerEvent, Base64PayloadsOfEveryLength) {
  const struct {
    const char* b64;
    std::string bytes;
  } cases[] = {{"", ""}, {"AA==", std::string(1, '\0')}, {"/w==", "\xFF"}, {"//8=", "\xFF\xFF"},
               {"+/+/", "\xFB\xFF\xBF"}, {"aGVsbG8=", "hello"}};
  for (const auto& c : cases) {
    auto e = ParsePeerEvent(std::string(R"({"ev":"message","payload":")") + c.b64 + "\"}");
    ASSERT_TRUE(e && e->payload) << c.b64;
    EXPECT_EQ(*e->payload, c.bytes) << c.b64;
  }
  // One character outside the base64 alphabet rejects the whole event rather than yielding a
  // partial payload.
  EXPECT_FALSE(ParsePeerEvent(R"({"ev":"message","payload":"a*b="})"));
}

TEST(ParsePeerEvent, CloseErrorAndRefusedUpgrade) {
  // Close events carry the status code; 1005 is the one used when no status was given.
  auto c = ParsePeerEvent(R"({"ev":"close","code":1005,"reason":""})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 1005);
  auto u = ParsePeerEvent(
      R"({"ev":"unexpected-response","status":400,"headers":{"content-type":"text/plain","x-n":"1"},"body":"Bad Request\n"})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 400);
  // The headers object becomes a map with one entry per field.
  EXPECT_EQ(u->headers.size(), 2u);
  EXPECT_EQ(u->headers["content-type"], "text/plain");
  EXPECT_EQ(u->body, "Bad Request\n");
  auto o = ParsePeerEvent(R"({"ev":"open","protocol":"chat","extensions":"permessage-deflate"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->protocol, "chat");
  EXPECT_EQ(o->extensions, "permessage-deflate");
}

TEST(ParsePeerEvent, RejectsLinesWithoutAnEventName) {
  // A line is rejected when "ev" is missing or is not a string, when the line is not a JSON
  // object, or when it is not valid JSON.
  for (const char* line : {R"({"code":1000})", R"({"ev":3})", R"(["ev","open"])", "open", R"({"ev":"open")"}) {
    EXPECT_FALSE(ParsePeerEvent(line)) << line;
  }
}

}  // namespace
