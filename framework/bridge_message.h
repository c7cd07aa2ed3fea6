// The text of one page call as the bridge world posts it, and the text of its answer.
//
// A call reads "T ORIGIN\nID UNITS NAME" and then its arguments. T ("1" or "0": the top
// frame or not) and ORIGIN come from the isolated bridge world and stand in front of
// everything the page wrote, so no page text can change them. ID is the page's number for the
// call, UNITS the length of NAME. The arguments are one of:
//   "j" JSON                    the argument value as JSON text
//   "r" BASE64                  a raw body
//   "l" COUNT " " UNITS JSON {UNITS KEY}
//                               a JSON object and the keys of COUNT long top-level strings,
//                               whose values are posted beside the text, each as a string of
//                               its own, so that they are never joined to it nor run through
//                               a JSON parser
// Every UNITS is a decimal count of UTF-16 code units followed by one space: the page counts
// in those, the text arrives as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace fw {

inline constexpr std::string_view kMalformedText = "malformed bridge message";

struct BridgeMessage {
  uint64_t id = 0;
  bool top_frame = false;
  std::string origin;
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the argument value, unless raw
  std::optional<std::string> raw_body;
};

// Reads one call; `longs` are the strings posted beside its text, in the order of its keys.
// The error is kMalformedText. `id` receives the call's number as soon as it has been read, so
// that even a malformed call can be answered; it stays 0 before that.
Result<BridgeMessage> read_bridge_message(std::string_view text, uint64_t& id,
                                          std::span<const std::string_view> longs = {});

// The answer the page reads: "ID 1" and the JSON text of the value, or "ID 0" and the error
// text. Bytes that are not UTF-8 are replaced.
std::string bridge_answer(uint64_t id, bool ok, std::string_view payload);

// The number of bytes that the first `units` UTF-16 code units of the UTF-8 text `s` take;
// npos when `s` is shorter or the count would end inside a character.
size_t utf8_bytes_of_units(std::string_view s, size_t units);

}  // namespace fw
