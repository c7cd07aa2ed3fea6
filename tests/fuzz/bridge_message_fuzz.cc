// The bridge message reader: the text that a page's isolated world posts to the native side.
#include <asset_scheme.h>
#include <bridge_message.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = fw::read_bridge_message(fuzz_text(data, size));
  if (!call) return 0;
  FUZZ_CHECK(call->origin.local == (call->origin.url == fw::kLocalOrigin),
             "only the local origin's exact text counts as local");
  FUZZ_CHECK(!call->raw_body || call->args.is_null(), "a raw body carries no arguments");
  FUZZ_CHECK(call->window_label.empty(), "the label is the native side's, never the page's");
  return 0;
}
