// The reader of the bridge's call text and the writer of its answer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "framework/bridge_message.h"

namespace {

using fw::read_bridge_message;

TEST(BridgeMessage, ReadsEachRoad) {
  struct Case {
    std::string text;
    uint64_t id;
    bool top;
    const char* origin;
    const char* command;
    nlohmann::json args;
    std::vector<std::string_view> longs = {};
  };
  std::string nul("a\0b", 3);
  const Case cases[] = {
      {"1https://app.vetmo.ir\n7 8 app.namej{}", 7, true, "https://app.vetmo.ir", "app.name",
       nlohmann::json::object()},
      {"0null\n12 3 a bj{\"k\":[1,\"\\u00e9\"]}",
       12,
       false,
       "null",
       "a b",
       {{"k", {1, "\xc3\xa9"}}}},
      {"1o\n1 1 xjnull", 1, true, "o", "x", nullptr},
      // A name with line breaks, counted in UTF-16 units: "é" is one, "𝄞" two.
      {"1o\n3 5 \n\xc3\xa9\n\xf0\x9d\x84\x9ej{}", 3, true, "o", "\n\xc3\xa9\n\xf0\x9d\x84\x9e",
       nlohmann::json::object()},
      // Long strings posted beside the text, in the order of their keys; such a key wins over
      // the JSON's own.
      {"1o\n4 1 cl2 13 {\"n\":1,\"d\":0}1 d2 \xe2\x82\xac\xc3\xa9",
       4,
       true,
       "o",
       "c",
       {{"n", 1}, {"d", nul}, {"\xe2\x82\xac\xc3\xa9", "\xc3\xa9z"}},
       {nul, "\xc3\xa9z"}},
      {"1o\n5 1 cl0 2 {}", 5, true, "o", "c", nlohmann::json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t id = 99;
    auto m = read_bridge_message(c.text, id, c.longs);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->top_frame, c.top);
    EXPECT_EQ(m->origin, c.origin);
    EXPECT_EQ(m->command, c.command);
    EXPECT_EQ(m->args, c.args);
    EXPECT_FALSE(m->raw_body.has_value());
  }
}

TEST(BridgeMessage, RawBody) {
  uint64_t id = 0;
  auto m = read_bridge_message("1o\n2 1 crAAEC+v8=", id);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m->raw_body, std::string("\0\1\2\xfa\xff", 5));
  EXPECT_TRUE(m->args.is_null());
  auto empty = read_bridge_message("1o\n2 1 cr", id);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty->raw_body, "");
}

TEST(BridgeMessage, RefusesMalformedText) {
  struct Case {
    std::string text;
    uint64_t id;  // read before the fault, else 0
    std::vector<std::string_view> longs = {};
  };
  const Case cases[] = {
      {"", 0},
      {"2o\n1 1 cj{}", 0},  // no frame flag
      {"1o 1 1 cj{}", 0},   // no line end after the origin
      {"1o\nx 1 cj{}", 0},  // no number
      {"1o\n1x1 cj{}", 0},
      {"1o\n12345678901234567890 1 cj{}", 0},        // more digits than a number holds
      {"1o\n3 ", 3},                                 // nothing after the number
      {"1o\n3 9 cj{}", 3},                           // a name longer than the text
      {"1o\n3 1 \xf0\x9d\x84\x9ej{}", 3},            // the count ends inside a surrogate pair
      {"1o\n3 1 c", 3},                              // no arguments
      {"1o\n3 1 cx{}", 3},                           // an unknown road
      {"1o\n3 1 cj{", 3},                            // broken JSON
      {"1o\n3 1 cj{\"a\":\"\\ud800\"}", 3},          // a lone surrogate
      {"1o\n3 1 cl0 2 []", 3},                       // the rest is not an object
      {"1o\n3 1 cl0 2 {}1 k", 3},                    // a key without a value
      {"1o\n3 1 cl1 2 {}1 k", 3},                    // a key whose value was not posted
      {"1o\n3 1 cl1 2 {}", 3, {"v"}},                // a value without a key
      {"1o\n3 1 cl1 2 {}1 k", 3, {"v", "w"}},        // more values than the count
      {"1o\n3 1 cl2 2 {}1 k1 j1 i", 3, {"v", "w"}},  // more keys than values
      {"1o\n3 1 cl 2 {}", 3},                        // no count
      {"1o\n3 1 cl0 9 {}", 3},
      {"1o\n3 1 cj{}", 3, {"v"}},  // values beside a call of another road
      {"1o\n3 1 cr", 3, {"v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t id = 42;
    auto m = read_bridge_message(c.text, id, c.longs);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "malformed bridge message");
    EXPECT_EQ(id, c.id);
  }
}

TEST(BridgeMessage, Utf16UnitsToBytes) {
  const std::string ascii(100, 'a');
  EXPECT_EQ(fw::utf8_bytes_of_units(ascii, 0), 0u);
  EXPECT_EQ(fw::utf8_bytes_of_units(ascii, 100), 100u);
  EXPECT_EQ(fw::utf8_bytes_of_units(ascii, 101), std::string::npos);
  // A character after a long ASCII run, and runs cut at every length.
  std::string text = ascii +
                     "\xc3\xa9"
                     "b";
  EXPECT_EQ(fw::utf8_bytes_of_units(text, 101), 102u);
  EXPECT_EQ(fw::utf8_bytes_of_units(text, 102), 103u);
  for (size_t n = 0; n <= 100; ++n) EXPECT_EQ(fw::utf8_bytes_of_units(text, n), n);
  EXPECT_EQ(fw::utf8_bytes_of_units("\xe2\x82\xac", 1), 3u);
  EXPECT_EQ(fw::utf8_bytes_of_units("\xe2\x82", 1), std::string::npos);
  EXPECT_EQ(fw::utf8_bytes_of_units("\xf0\x9d\x84\x9e", 2), 4u);
  EXPECT_EQ(fw::utf8_bytes_of_units("\x80", 1), std::string::npos);
}

TEST(BridgeMessage, Answers) {
  EXPECT_EQ(fw::bridge_answer(7, true, "{\"a\":1}"), "7 1{\"a\":1}");
  EXPECT_EQ(fw::bridge_answer(0, false, "malformed bridge message"), "0 0malformed bridge message");
  EXPECT_EQ(fw::bridge_answer(3, false, "bad \xff text"), "3 0bad \xef\xbf\xbd text");
}

}  // namespace
