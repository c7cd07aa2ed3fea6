// The shared record's rules, its written form and the strict reader of keyring secrets.
#include "shared-signin/record.h"
#include "shared-signin/keyring.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "shared-signin/dir_stamp.h"

namespace signin {
namespace {

// The reader tests below spell this token out inside their JSON texts and compare the result with
// this constant, so both must change together.
const std::string kToken = "abcdefghijklmnop";  // 16 bytes, the shortest valid token

TEST(SharedRecordRules, NewRecordChecksBothTexts) {
  struct Case {
    std::string user_id;
    std::string token;
    bool valid;
  };
  // A user id has 1 to 64 ASCII letters, digits, underscores or hyphens. A token has 16 to 4096
  // bytes, which may also be one of + . / = ~. The case with all the signs is 13 bytes plus 3,
  // exactly the minimum of 16. The bad tokens with a space, %, newline, quote or NUL are 17 bytes
  // long, so it is the character and not the length that rules them out.
  const std::vector<Case> cases = {
      {"u", kToken, true},
      {std::string(64, 'a'), kToken, true},
      {"AZaz09_-", kToken, true},
      {"", kToken, false},
      {std::string(65, 'a'), kToken, false},
      {"a.b", kToken, false},
      {"a b", kToken, false},
      {"\xC3\xBC", kToken, false},
      {"u\n", kToken, false},
      {"u", "abcdefghijklmno", false},  // 15 bytes
      {"u", std::string(4096, 'x'), true},
      {"u", std::string(4097, 'x'), false},
      {"u", "AZaz09+-./=_~" + std::string(3, 'q'), true},
      {"u", "abcdefgh ijklmnop", false},
      {"u", "abcdefghijklmnop%", false},
      {"u", "abcdefghijklmnop\n", false},
      {"u", "abcdefghijklmnop\"", false},
      {"u", std::string("abcdefghijklmnop\0", 17), false},
  };
  for (const auto& c : cases) {
    // The time is taken before and after the call, which brackets updated_at without a fixed
    // tolerance.
    int64_t before = now_ms();
    auto rec = new_shared_record(c.user_id, c.token);
    ASSERT_EQ(rec.has_value(), c.valid) << c.user_id << " / " << c.token;
    // Invalid input gives an empty optional, which has no fields to compare.
    if (!rec) continue;
    EXPECT_EQ(rec->v, 1);
    EXPECT_EQ(rec->user_id, c.user_id);
    EXPECT_EQ(rec->refresh_token, c.token);
    EXPECT_GE(rec->updated_at, before);
    EXPECT_LE(rec->updated_at, now_ms());
  }
}

TEST(SharedRecordRules, KeyringNames) {
  // The two names locate the secret in the keyring. With either one changed, a record stored under
  // the old names would no longer be found.
  KeyringIds ids = shared_keyring_ids();
  EXPECT_EQ(ids.service, "ir.vetmo.desktop.signin");
  EXPECT_EQ(ids.account, "shared");
}

TEST(SharedRecordJson, WrittenFormIsCompactAndOrdered) {
  // The comparison is byte for byte, so member order and the absence of spaces are part of the
  // form. A writer that sorted its keys would put refresh_token first and fail.
  EXPECT_EQ(
      shared_record_to_json({1, "u-1", kToken, 1700000000123}),
      R"({"v":1,"user_id":"u-1","refresh_token":"abcdefghijklmnop","updated_at":1700000000123})");
  // The writer does not apply the record rules: this token has only 6 bytes, and the texts in the
  // next check hold quotes and a newline, yet all are written out. Refusing such records is left
  // to new_shared_record and the reader.
  EXPECT_EQ(shared_record_to_json({1, "u", "a/b+c=", -5}),
            R"({"v":1,"user_id":"u","refresh_token":"a/b+c=","updated_at":-5})");
  // Texts get standard JSON escaping.
  EXPECT_EQ(shared_record_to_json({1, "a\"b\\", "x\ny", 0}),
            R"({"v":1,"user_id":"a\"b\\","refresh_token":"x\ny","updated_at":0})");
}

TEST(SharedRecordJson, WrittenFormRoundTrips) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // These records sit at the limits of the rules: 64 and 4096 bytes, and both ends of int64_t. A
  // time that passed through a double on the way would come back changed, as 9223372036854775807
  // has no exact double.
  std::vector<SharedRecord> records = {
      *new_shared_record("user_1", kToken),
      {1, std::string(64, 'Z'), std::string(4096, '~'), max},
      {1, "-", "+-./=_~0123456789", min},
      {1, "x", kToken, 0},
  };
  for (const auto& rec : records) {
    auto back = parse_shared_record(shared_record_to_json(rec));
    ASSERT_TRUE(back.has_value()) << shared_record_to_json(rec);
    EXPECT_EQ(*back, rec);
  }
}

TEST(SharedRecordReader, AcceptsValidRecordsOnly) {
  // Two valid members that the cases reuse, so that each broken text differs from a good one in
  // one place.
  const std::string u = R"("user_id":"u1")";
  const std::string t = R"("refresh_token":"abcdefghijklmnop")";
  struct Case {
    std::string text;
    std::optional<int64_t> updated_at;  // none: the text reads as no record
  };
  // Builds an object with head first, then the user id, the token and tail. The tail brings its
  // own comma: with ,"updated_at":42 the text ends in
  // "refresh_token":"abcdefghijklmnop","updated_at":42}.
  auto obj = [&](const std::string& head, const std::string& tail = "") {
    return "{" + head + "," + u + "," + t + tail + "}";
  };
  // Unknown members are ignored, but a name that occurs twice spoils the text, even inside an
  // unknown member. The array form has a fixed order of v, user_id, refresh_token and an optional
  // updated_at, so 2 or 5 items fail. A missing updated_at reads as 0, whereas one of the wrong
  // type or out of range rejects the whole record and does not fall back to 0.
  const std::vector<Case> cases = {
      // accepted
      {obj(R"("v":1)"), 0},  // updated_at missing: 0
      {obj(R"("v":1)", R"(,"updated_at":42)"), 42},
      {obj(R"("v":1)", R"(,"updated_at":-7)"), -7},
      {obj(R"("v":1)", R"(,"updated_at":9223372036854775807)"),
       std::numeric_limits<int64_t>::max()},
      {obj(R"("v":1)", R"(,"x":true)"), 0},
      {obj(R"("v":1)", R"(,"x":{"deep":[1,2,{"y":null}]})"), 0},
      {" \t\r\n" + obj(R"("v":1)") + " \n\t\r", 0},
      {R"({"refresh_token":"abcdefghijklmnop","updated_at":3,"user_id":"u1","v":1})", 3},
      {R"([1,"u1","abcdefghijklmnop"])", 0},  // the array form
      {R"([1,"u1","abcdefghijklmnop",9])", 9},
      // unreadable text
      {obj(R"("v":1,"v":1)"), std::nullopt},
      {obj(R"("v":1)", "," + u), std::nullopt},
      {obj(R"("v":1)", R"(,"x":1,"x":2)"), std::nullopt},
      {obj(R"("v":1)", R"(,"x":{"a":1,"a":1})"), std::nullopt},
      {obj(R"("v":1)", ","), std::nullopt},  // trailing comma
      {obj(R"("v":1)") + obj(R"("v":1)"), std::nullopt},
      {obj(R"("v":1)") + " x", std::nullopt},
      {obj(R"("v":1)") + "\xC2\xA0", std::nullopt},  // only JSON white space may follow
      {"\xEF\xBB\xBF" + obj(R"("v":1)"), std::nullopt},
      {obj(R"("v":1)", "/* c */"), std::nullopt},
      {R"([1,"u1"])", std::nullopt},
      {R"([1,"u1","abcdefghijklmnop",9,10])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"\"text\"", std::nullopt},
      {"not json", std::nullopt},
      // wrong types or missing members
      {"{" + u + "," + t + "}", std::nullopt},
      {R"({"v":1,)" + t + "}", std::nullopt},
      {R"({"v":1,)" + u + "}", std::nullopt},
      {obj(R"("v":"1")"), std::nullopt},
      {obj(R"("v":1.0)"), std::nullopt},
      {obj(R"("v":true)"), std::nullopt},
      {obj(R"("v":-1)"), std::nullopt},
      {obj(R"("v":256)"), std::nullopt},
      {R"({"v":1,"user_id":7,)" + t + "}", std::nullopt},
      {R"({"v":1,)" + u + R"(,"refresh_token":null})", std::nullopt},
      {obj(R"("v":1)", R"(,"updated_at":"5")"), std::nullopt},
      {obj(R"("v":1)", R"(,"updated_at":1.5)"), std::nullopt},
      {obj(R"("v":1)", R"(,"updated_at":null)"), std::nullopt},
      {obj(R"("v":1)", R"(,"updated_at":9223372036854775808)"), std::nullopt},
      // readable but breaking the record rules
      {obj(R"("v":2)"), std::nullopt},
      {obj(R"("v":0)"), std::nullopt},
      {R"({"v":1,"user_id":")" + std::string(65, 'a') + "\"," + t + "}", std::nullopt},
      {R"({"v":1,"user_id":"u.1",)" + t + "}", std::nullopt},
      {R"({"v":1,"user_id":"",)" + t + "}", std::nullopt},
      {R"({"v":1,)" + u + R"(,"refresh_token":"abcdefghijklmno"})", std::nullopt},
      {R"({"v":1,)" + u + R"(,"refresh_token":"abcdefgh ijklmnop"})", std::nullopt},
      {R"([2,"u1","abcdefghijklmnop"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rec = parse_shared_record(c.text);
    // Stops at the first mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(rec.has_value(), c.updated_at.has_value()) << c.text;
    if (!rec) continue;
    EXPECT_EQ(rec->v, 1) << c.text;
    // All accepted texts carry the same id and token, so only updated_at needs a column in the
    // table.
    EXPECT_EQ(rec->user_id, "u1") << c.text;
    EXPECT_EQ(rec->refresh_token, kToken) << c.text;
    EXPECT_EQ(rec->updated_at, *c.updated_at) << c.text;
  }
}

}  // namespace
}  // namespace signin
