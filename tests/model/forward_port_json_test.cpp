#include "model/forward_port_json.h"

#include <gtest/gtest.h>

#include <string>

namespace cvn::model {
namespace {

ForwardPort Full() {
  return {"0f8fad5b-d9cb-469f-a165-70867728950e",
          2222,
          "pw\"\\\n",
          "label",
          "10.0.0.5",
          8080,
          7860,
          1700000000};
}

TEST(ForwardPortJson, WritesKeysInFieldOrderAndLeavesOutEmptyOnes) {
  struct Case {
    const char* what;
    ForwardPort record;
    std::string want;
  };
  const Case cases[] = {
      {"all set", Full(),
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","port":2222,"password":"pw\"\\\n",)"
       R"("name":"label","bindAddr":"10.0.0.5","localPort":8080,"directPort":7860,)"
       R"("created_at":1700000000})"},
      {"empty and zero", ForwardPort{}, R"({"id":"","port":0,"password":""})"},
      {"negative numbers kept", ForwardPort{"x", -1, "", "", "", -5, 0, -7},
       R"({"id":"x","port":-1,"password":"","localPort":-5,"created_at":-7})"},
      {"only optional text", ForwardPort{"x", 22, "p", "", "h", 0, 0, 0},
       R"({"id":"x","port":22,"password":"p","bindAddr":"h"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.record).dump(), c.want) << c.what;
  }
}

TEST(ForwardPortJson, ResultWritesIsRunningOnlyWhenTrue) {
  auto record = std::make_shared<const ForwardPort>(ForwardPort{"a", 22, "p", "", "", 0, 0, 0});
  EXPECT_EQ(ToJson(ForwardPortResult{record, false}).dump(),
            R"({"id":"a","port":22,"password":"p"})");
  EXPECT_EQ(ToJson(ForwardPortResult{record, true}).dump(),
            R"({"id":"a","port":22,"password":"p","isRunning":true})");
  EXPECT_EQ(ToJson(std::vector<ForwardPortResult>{}).dump(), "[]");
  EXPECT_EQ(ToJson(std::vector<ForwardPortResult>{{record, true}, {record, false}}).dump(),
            R"([{"id":"a","port":22,"password":"p","isRunning":true},)"
            R"({"id":"a","port":22,"password":"p"}])");
}

TEST(ForwardPortJson, ReadsWhatItWrites) {
  for (const ForwardPort& r : {Full(), ForwardPort{}}) {
    auto back = ForwardPortFromJsonText(ToJson(r).dump());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back.value(), r);
  }
}

TEST(ForwardPortJson, ReadsLeniently) {
  struct Case {
    const char* what;
    const char* text;
    ForwardPort want;
  };
  const Case cases[] = {
      {"missing keys stay empty", R"({"id":"a"})", {"a", 0, "", "", "", 0, 0, 0}},
      {"unknown keys ignored",
       R"({"id":"a","port":22,"isRunning":true,"extra":{"x":[1]}})",
       {"a", 22, "", "", "", 0, 0, 0}},
      {"null is missing", R"({"id":null,"port":null,"name":"n"})", {"", 0, "", "n", "", 0, 0, 0}},
      {"keys in any order",
       R"({"created_at":5,"directPort":7860,"id":"b"})",
       {"b", 0, "", "", "", 0, 7860, 5}},
      {"signed 64-bit limits",
       R"({"port":9223372036854775807,"localPort":-9223372036854775808})",
       {"", INT64_MAX, "", "", "", INT64_MIN, 0, 0}},
      {"last duplicate wins", R"({"id":"a","id":"b"})", {"b", 0, "", "", "", 0, 0, 0}},
      {"unicode text", R"({"name":"\u4e2d\u6587"})", {"", 0, "", "中文", "", 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = ForwardPortFromJsonText(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.what;
  }
}

TEST(ForwardPortJson, RejectsValuesOfTheWrongKind) {
  struct Case {
    const char* text;
    const char* wantInError;
  };
  const Case cases[] = {
      {R"({"port":"22"})", "\"port\" must be a whole number, not text"},
      {R"({"port":22.5})", "\"port\" must be a whole number, not a number with a fraction"},
      {R"({"port":22.0})", "\"port\""},
      {R"({"localPort":1e3})", "\"localPort\""},
      {R"({"directPort":9223372036854775808})", "\"directPort\" is outside the signed 64-bit"},
      {R"({"created_at":18446744073709551615})", "\"created_at\" is outside"},
      {R"({"created_at":-9223372036854775809})", "\"created_at\""},
      {R"({"port":true})", "\"port\" must be a whole number, not a boolean"},
      {R"({"id":7})", "\"id\" must be text, not a number"},
      {R"({"password":["x"]})", "\"password\" must be text, not an array"},
      {R"({"name":{}})", "\"name\" must be text, not an object"},
      {R"({"bindAddr":false})", "\"bindAddr\""},
      {R"([])", "expected an object, not an array"},
      {R"("text")", "expected an object, not text"},
      {R"(null)", "expected an object, not null"},
      {R"({"id":)", "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto got = ForwardPortFromJsonText(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().message().find(c.wantInError), std::string::npos)
        << c.text << " gave: " << got.error().message();
  }
}

TEST(ForwardPortJson, ChecksKindsOnParsedValuesOfEitherFlavour) {
  // The bridge hands over values parsed by nlohmann::json, not ordered_json.
  auto fraction = nlohmann::json::parse(R"({"port":1.5})");
  EXPECT_FALSE(ForwardPortFromJson(fraction));
  auto big = nlohmann::json::parse(R"({"port":9223372036854775808})");
  EXPECT_FALSE(ForwardPortFromJson(big));
  auto good = nlohmann::json::parse(R"({"id":"a","port":22,"isRunning":true})");
  auto r = ForwardPortFromJson(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), (ForwardPort{"a", 22, "", "", "", 0, 0, 0}));
}

}  // namespace
}  // namespace cvn::model
