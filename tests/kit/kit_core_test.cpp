/*
 * Exercises the parts of the kit that work on plain values, so no window or display is needed. The
 * tests follow a page's request: ParseMessage turns JSON text into one kind of message, Methods
 * runs the bound operation that a call picks by index, and ReplyScript or EventScript builds the
 * script text that carries an answer or event to the page. Asset lookup, content types and the web
 * address check are covered beside that path. Each test builds its own data, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/assets.h"
#include "kit/bridge.h"

namespace cvn::kit {
namespace {

TEST(AssetsTest, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-20bac378.js", "text/javascript; charset=utf-8"},
      {"/assets/index-bcfca435.css", "text/css; charset=utf-8"},
      {"/assets/icon-6db41d20.ico", "image/x-icon"},
      {"/assets/logo.SVG", "image/svg+xml"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets.d/README", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
}

// Both "/" and an empty path stand for /index.html, while "/assets/" finds nothing: only the root
// has an index. "/assets/a.js?v=1" is looked up as "/assets/a.js". "/../index.html" is not reduced
// to "/index.html", so it must miss.
TEST(AssetsTest, FindsIndexForRootAndIgnoresQueryAndFragment) {
  const EmbeddedFile files[] = {{"/index.html", "<html>"}, {"/assets/a.js", "js"}};
  struct Case {
    const char* path;
    const char* data;  // nullptr: not found
  } cases[] = {
      {"/", "<html>"},           {"", "<html>"},
      {"/index.html", "<html>"}, {"/assets/a.js?v=1", "js"},
      {"/assets/a.js#x", "js"},  {"/assets/b.js", nullptr},
      {"/assets/", nullptr},     {"/../index.html", nullptr},
  };
  for (const auto& c : cases) {
    auto found = FindAsset(files, c.path);
    if (c.data == nullptr) {
      EXPECT_FALSE(found) << c.path;
    } else {
      // ASSERT ends the test here on a miss, since the next line dereferences the result.
      ASSERT_TRUE(found) << c.path;
      EXPECT_EQ(found->data, c.data) << c.path;
    }
  }
}

// An index is the position in name order, not in the order of binding: AddForwardPort is 0,
// ListForwardPort 1 and StopForward 2, although StopForward is bound first. A page numbers its
// calls the same way, so adding an operation shifts the index of every name sorted after it.
TEST(MethodsTest, NumberedByNameAndCheckedBeforeTheOperationRuns) {
  int calls = 0;
  Methods methods({
      Bind("StopForward", std::function<std::string(std::string)>([&](std::string id) {
             ++calls;
             return "stop " + id;
           })),
      Bind("AddForwardPort", std::function<std::string(std::string)>([&](std::string) {
             ++calls;
             return std::string("add");
           })),
      Bind("ListForwardPort", std::function<std::string()>([&] {
             ++calls;
             return std::string("list");
           })),
  });
  EXPECT_EQ(methods.Call(0, Json::array({"x"})).value(), "add");
  EXPECT_EQ(methods.Call(1, Json::array()).value(), "list");
  EXPECT_EQ(methods.Call(2, Json::array({"id-1"})).value(), "stop id-1");
  EXPECT_EQ(calls, 3);

  struct Case {
    // Signed, because a page can send a negative index and the error has to repeat it as sent.
    std::int64_t index;
    Json args;
    const char* error;
  } failures[] = {
      {3, Json::array(), "no bound operation with index 3"},
      {-1, Json::array(), "no bound operation with index -1"},
      {2, Json::array(), "StopForward: takes 1 argument(s), got 0"},
      {2, Json::array({"a", "b"}), "StopForward: takes 1 argument(s), got 2"},
      {2, Json::array({7}), "StopForward: argument 1: expected a string, got number"},
      {2, Json::array({nullptr}), "StopForward: argument 1: expected a string, got null"},
      {2, Json::object(), "StopForward: the arguments are not a list"},
      {1, Json::array({1}), "ListForwardPort: takes 0 argument(s), got 1"},
  };
  for (const auto& f : failures) {
    auto r = methods.Call(f.index, f.args);
    ASSERT_FALSE(r) << f.error;
    // The texts are compared whole. Arguments are counted from 1 in them, while indexes count from
    // 0.
    EXPECT_EQ(r.error().message(), f.error);
  }
  // Still 3 from the successful calls above: index, list shape, argument count and types are all
  // checked before the operation is entered.
  EXPECT_EQ(calls, 3) << "a call that cannot be read never reaches the operation";
}

TEST(ParseMessageTest, Kinds) {
  auto call = ParseMessage(R"({"kind":"call","id":7,"index":2,"args":[{"a":1}]})");
  ASSERT_TRUE(call);
  auto& c = std::get<CallMessage>(call.value());
  EXPECT_EQ(c.id, 7u);
  EXPECT_EQ(c.index, 2);
  EXPECT_EQ(c.args, Json::parse(R"([{"a":1}])"));

  auto rt = ParseMessage(R"({"kind":"runtime","function":"Quit","args":[]})");
  ASSERT_TRUE(rt);
  EXPECT_EQ(std::get<RuntimeMessage>(rt.value()).function, "Quit");
  // A runtime message may leave out its id, which then reads as 0; a call without one is rejected
  // in the next test.
  EXPECT_EQ(std::get<RuntimeMessage>(rt.value()).id, 0u);

  EXPECT_TRUE(std::holds_alternative<ReadyMessage>(ParseMessage(R"({"kind":"ready"})").value()));
  EXPECT_TRUE(std::holds_alternative<DragMessage>(ParseMessage(R"({"kind":"drag"})").value()));
}

TEST(ParseMessageTest, RejectsWhatItCannotRead) {
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"id":1})",
      R"({"kind":5})",
      R"({"kind":"call","index":1})",
      R"({"kind":"call","id":-1,"index":1})",
      R"({"kind":"call","id":1,"index":1.5})",
      R"({"kind":"call","id":1,"index":"1"})",
      R"({"kind":"runtime"})",
      R"({"kind":"runtime","function":"Quit","id":"x"})",
      R"({"kind":"unknown"})",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseMessage(text)) << text;
}

// A call whose argument list holds one value nested `levels` deep: [[[...]]].
std::string NestedCall(const char* kind, int levels, const char* id = R"("id":9,)") {
  // With levels = 2 this gives "[[]]" inside the args list, so the whole message is levels + 2
  // deep. Both "index" and "function" are written so that the same text serves as a call or a
  // runtime message.
  std::string args = std::string(levels, '[') + std::string(levels, ']');
  return std::string(R"({"kind":")") + kind + R"(",)" + id +
         R"("index":0,"function":"LogInfo","args":[)" + args + "]}";
}

// A message of exactly kMaxMessageDepth levels is still read; one more is refused. A refusal is a
// successful parse holding a RefusedMessage, which keeps the id (9 by default in NestedCall) so
// that the waiting caller can be told. Without an id it is a plain error.
TEST(ParseMessageTest, MessagesNestedDeeperThanTheLimitAreRefusedWithoutRecursing) {
  // The message object and its argument list are two of the levels.
  const int fits = kMaxMessageDepth - 2;
  auto call = ParseMessage(NestedCall("call", fits));
  ASSERT_TRUE(call);
  EXPECT_TRUE(std::holds_alternative<CallMessage>(call.value()));
  auto rt = ParseMessage(NestedCall("runtime", fits));
  ASSERT_TRUE(rt);
  EXPECT_TRUE(std::holds_alternative<RuntimeMessage>(rt.value()));

  // One level more, and far more than any stack holds when copied recursively.
  for (int levels : {fits + 1, 200000}) {
    for (const char* kind : {"call", "runtime"}) {
      auto r = ParseMessage(NestedCall(kind, levels));
      ASSERT_TRUE(r) << kind << " " << levels;
      auto* refused = std::get_if<RefusedMessage>(&r.value());
      ASSERT_NE(refused, nullptr) << kind << " " << levels;
      EXPECT_EQ(refused->id, 9u);
      EXPECT_EQ(refused->error, kTooDeepText);
    }
    // Nothing waits for an answer: the message is dropped.
    auto noId = ParseMessage(NestedCall("runtime", levels, ""));
    ASSERT_FALSE(noId);
    EXPECT_EQ(noId.error().message(), kTooDeepText);
  }
  // Depth in an object member counts as well.
  std::string deepObject = R"({"kind":"call","id":3,"index":0,"args":[)";
  // Each round opens one object, and the equal number of closing braces below keeps the JSON well
  // formed, so depth is the only reason left to refuse it.
  for (int i = 0; i < 100000; ++i) deepObject += R"({"a":)";
  deepObject += "1" + std::string(100000, '}') + "]}";
  auto obj = ParseMessage(deepObject);
  ASSERT_TRUE(obj);
  EXPECT_TRUE(std::holds_alternative<RefusedMessage>(obj.value()));
}

TEST(ScriptTest, RepliesAndEventsAreSafeScriptText) {
  EXPECT_EQ(ReplyScript(3, Json("success")),
            R"(window.__cvnKit&&window.__cvnKit.reply(3,true,"success");)");
  EXPECT_EQ(ReplyScript(4, Error("no \"such\" id")),
            R"(window.__cvnKit&&window.__cvnKit.reply(4,false,"no \"such\" id");)");
  EXPECT_EQ(EventScript("forwardStop:a", Json::array()),
            R"(window.__cvnKit&&window.__cvnKit.emit("forwardStop:a",[]);)");

  // Text from a peer may hold any bytes: invalid UTF-8 is replaced, never thrown, and the
  // script stays ASCII, with line separators and a closing script tag escaped.
  std::string hostile = "a\xff\xfe</script>\u2028b";
  std::string script;
  ASSERT_NO_THROW(script = ReplyScript(1, Error(hostile)));
  // The loop variable is unsigned because a plain char may be signed: byte 0xff would then be -1
  // and pass the comparison.
  for (unsigned char ch : script) EXPECT_LT(ch, 0x80) << script;
  EXPECT_NE(script.find("\\ufffd"), std::string::npos);
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
}

TEST(WebAddressTest, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool open;
  } cases[] = {
      {"http://127.0.0.1:7860/", true},
      {"https://example.com", true},
      {"HTTP://Example.com/path?q=1#x", true},
      {"http://user@host:8080/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://host/", false},
      {"http:/host", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80/", false},
      {"http://host/a b", false},
      {"http://host/\nx", false},
      {"localhost:7860", false},
      {"", false},
      {"app://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.open) << c.url;
}

}  // namespace
}  // namespace cvn::kit
