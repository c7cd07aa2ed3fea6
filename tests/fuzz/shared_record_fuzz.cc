// The shared record reader: any secret text another shell (or anything else) stored.
#include "shared-signin/record.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = signin::parse_shared_record(fuzz_text(data, size));
  if (!record) return 0;
  FUZZ_CHECK(signin::valid_user_id(record->user_id), "an accepted record has a valid user id");
  FUZZ_CHECK(signin::valid_refresh_token(record->refresh_token), "and a valid token");
  // The round trip starts from the accepted record, not from the input, whose layout may differ
  // from the writer's. From here on both the record and its text must stay the same.
  const std::string json = signin::shared_record_to_json(*record);
  auto again = signin::parse_shared_record(json);
  FUZZ_CHECK(again && *again == *record, "a written record reads back the same");
  FUZZ_CHECK(signin::shared_record_to_json(*again) == json, "and writes the same text");
  return 0;
}
