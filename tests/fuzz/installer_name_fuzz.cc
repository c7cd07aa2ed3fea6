// Installer names: the file name a page gives for the download it hands over.
#include "main/update_rules.h"

#include "fuzz_check.h"

// Feeds arbitrary bytes to `installer_name` and checks what it accepts. A rejected input ends the
// run early; an accepted name must meet the length, dot and character rules, and passing it
// through again must give the same name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto name = vetmo::installer_name(fuzz_text(data, size));
  if (!name) return 0;
  const std::string& n = *name;
  FUZZ_CHECK(!n.empty() && n.size() <= 128, "1 to 128 bytes");
  FUZZ_CHECK(n.front() != '.' && n.back() != '.', "no dot at either end");
  for (char c : n) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    FUZZ_CHECK(ok, "only safe characters: no separator, no control");
  }
  auto again = vetmo::installer_name(n);
  FUZZ_CHECK(again && *again == n, "a name is already its own name");
  (void)vetmo::installer_kind(n);
  return 0;
}
