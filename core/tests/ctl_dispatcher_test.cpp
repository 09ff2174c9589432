/*
 * Tests the command layer: ParseCtlVerb reads the cmd field from one JSON request line,
 * CtlDispatcher maps exact verb names to handlers, ParseRequestLine returns both the verb and a
 * copy of the line, and two predicates sort verbs into read-only and write classes.
 */
#include "core/ctl_dispatcher.h"

#include <string>

#include <gtest/gtest.h>

namespace keelstone {
namespace {

// A leading byte-order mark and surrounding white space are allowed and a NUL byte ends the text;
// a non-object or trailing text is invalid JSON, a non-string cmd or one holding an escaped NUL
// counts as missing, the first of two cmd keys wins, and any failure clears the verb.
TEST(CtlDispatcher, ParsesTheVerbOnceForEveryUse) {
  struct Case {
    std::string text;
    CtlParse parse;
    std::string verb;
  } cases[] = {
      {"{\"cmd\":\"status\"}\n", CtlParse::kOk, "status"},
      {"\xEF\xBB\xBF{\"cmd\":\"status\"}", CtlParse::kOk, "status"},
      {" \t{\"cmd\":\"status\"}\r\n", CtlParse::kOk, "status"},
      {std::string("{\"cmd\":\"status\"}\0garbage", 24), CtlParse::kOk, "status"},  // NUL ends it
      {"{\"cmd\":\"status\"} x", CtlParse::kInvalidJson, ""},
      {"[\"status\"]", CtlParse::kInvalidJson, ""},
      {"\"status\"", CtlParse::kInvalidJson, ""},
      {"", CtlParse::kInvalidJson, ""},
      {"{\"cmd\":\"status\",}", CtlParse::kInvalidJson, ""},
      {"{}", CtlParse::kMissingCmd, ""},
      {"{\"cmd\":7}", CtlParse::kMissingCmd, ""},
      {"{\"cmd\":\"sta\\u0000tus\"}", CtlParse::kMissingCmd, ""},
      {"{\"cmd\":\"first\",\"cmd\":\"second\"}", CtlParse::kOk, "first"},
  };
  for (const auto& c : cases) {
    std::string verb = "stale";
    EXPECT_EQ(ParseCtlVerb(c.text, &verb), c.parse) << c.text;
    EXPECT_EQ(verb, c.verb) << c.text;
  }
}

// Registering a name again replaces its handler, names match case-sensitively, and an unknown verb
// gets a fixed JSON error reply rather than a failure.
TEST(CtlDispatcher, DispatchesByExactNameAndReplacesOnReRegistration) {
  CtlDispatcher dispatcher;
  dispatcher.RegisterVerb("status", [](const CtlRequest& r) { return "one:" + r.caller; });
  CtlRequest request{"status", "{}", "uid:0", true};
  EXPECT_EQ(dispatcher.Dispatch(request), "one:uid:0");
  dispatcher.RegisterVerb("status", [](const CtlRequest&) { return std::string("two"); });
  EXPECT_EQ(dispatcher.Dispatch(request), "two");
  request.cmd = "Status";
  EXPECT_EQ(dispatcher.Dispatch(request), "{\"error\":\"unknown command\"}");
}

TEST(CtlDispatcher, ParseRequestLineFillsBothOutputs) {
  std::string verb, copy = "stale";
  EXPECT_TRUE(CtlDispatcher::ParseRequestLine("{\"cmd\":\"diag\"}", &verb, &copy));
  EXPECT_EQ(verb, "diag");
  EXPECT_EQ(copy, "{\"cmd\":\"diag\"}");
  // A non-string cmd fails and also clears the copy that the previous call filled.
  EXPECT_FALSE(CtlDispatcher::ParseRequestLine("{\"cmd\":1}", &verb, &copy));
  EXPECT_EQ(copy, "");
  // With a null verb pointer the call fails even though the line is valid.
  EXPECT_FALSE(CtlDispatcher::ParseRequestLine("{\"cmd\":\"x\"}", nullptr));
}

TEST(CtlDispatcher, VerbClasses) {
  EXPECT_TRUE(IsReadOnlyVerb("status"));
  EXPECT_TRUE(IsReadOnlyVerb("set_event_retention"));
  EXPECT_FALSE(IsReadOnlyVerb("analyze_noise"));
  EXPECT_FALSE(IsReadOnlyVerb(nullptr));
  EXPECT_TRUE(IsWriteVerb("reload"));
  EXPECT_FALSE(IsWriteVerb("delete_all_events"));
}

}  // namespace
}  // namespace keelstone
