// Page-call arguments: the JSON object a page passes, read by the framework's argument reader.
#include "framework/page_call.h"

#include "fuzz_check.h"

namespace {

template <class T>
void read_all(const fw::PageCall& call, std::string_view key) {
  auto required = fw::arg<T>(call, key);
  auto optional = fw::opt_arg<T>(call, key);
  // A value the required reader accepts is one the optional reader gives too.
  if (required) FUZZ_CHECK(optional && *optional && **optional == *required, "readers agree");
  if (!required) FUZZ_CHECK(!required.error().empty(), "a refusal has a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = nlohmann::json::parse(fuzz_text(data, size), nullptr, false);
  if (args.is_discarded()) return 0;
  fw::PageCall call;
  call.command = "fuzz";
  call.args = std::move(args);
  call.window_label = "main";
  for (const char* key : {"a", "label", "width", "rid", "text", "bytes", ""}) {
    read_all<std::string>(call, key);
    read_all<uint64_t>(call, key);
    read_all<int64_t>(call, key);
    read_all<float>(call, key);
    read_all<nlohmann::json>(call, key);
    read_all<double>(call, key);
    read_all<bool>(call, key);
    auto u = fw::arg<uint64_t>(call, key);
    if (u) {
      const auto& v = call.args[key];
      FUZZ_CHECK(v.is_number_integer() && v.get<uint64_t>() == *u, "an integer is taken whole");
    }
  }
  return 0;
}
