// The bridge message reader: the text that a page's isolated world posts to the native side.
#include <glib.h>

#include "framework/bridge_message.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_text(data, size);
  uint64_t id = 0;
  auto msg = fw::read_bridge_message(text, id);
  if (!msg) {
    FUZZ_CHECK(msg.error() == fw::kMalformedText, "one text for every malformed message");
    return 0;
  }
  FUZZ_CHECK(msg->id == id, "the number read is the one answered");
  // The frame flag and the origin are the bridge world's, read before any page text.
  FUZZ_CHECK(msg->top_frame == (text[0] == '1'), "the frame flag is the first byte");
  FUZZ_CHECK(text.substr(1, msg->origin.size()) == msg->origin &&
                 text[1 + msg->origin.size()] == '\n' &&
                 msg->origin.find('\n') == std::string::npos,
             "the origin is the first line, whole");
  FUZZ_CHECK(!msg->raw_body || msg->args.is_null(), "a raw body carries no arguments");
  // The answer is always text the page can read.
  std::string answer = fw::bridge_answer(msg->id, true, msg->command);
  FUZZ_CHECK(g_utf8_validate(answer.data(), gssize(answer.size()), nullptr), "answers are UTF-8");
  return 0;
}
