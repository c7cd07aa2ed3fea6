// The environment readers: the variables the shell reads, set from the input (fields separated
// by NUL bytes, in the order of kNames; an empty field leaves the variable unset).
#include <stdlib.h>

#include <string>

#include "main/setup.h"
#include "main/title.h"
#include "main/update_download.h"
#include "shared-signin/dir_stamp.h"
#include "shared-signin/persian_locale.h"

#include "fuzz_check.h"

namespace {

const char* const kNames[] = {
    "TMPDIR", "XDG_RUNTIME_DIR", "HOME", "VETMO_SIGNIN_DIR", "VETMO_SHARED_SIGNIN",
    "LC_ALL", "LC_MESSAGES",     "LANG", "LANGUAGE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fields[std::size(kNames)];
  size_t f = 0;
  for (size_t i = 0; i < size && f < std::size(kNames); ++i) {
    if (data[i] == 0) {
      ++f;
    } else {
      fields[f] += char(data[i]);
    }
  }
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (fields[i].empty()) {
      unsetenv(kNames[i]);
    } else {
      setenv(kNames[i], fields[i].c_str(), 1);
    }
  }
  const auto dir = signin::signin_dir();
  FUZZ_CHECK(dir.is_absolute(), "the sign-in folder is absolute, whatever the environment");
  FUZZ_CHECK(vetmo::installer_folder_path().starts_with('/'), "so is the update folder");
  (void)signin::shared_signin_enabled();
  const std::string lang = vetmo::boot_language();
  FUZZ_CHECK(lang.empty() || lang.size() == 2, "the boot language is empty or two bytes");
  (void)vetmo::localized_app_title();
  for (const auto& v : fields) (void)signin::is_persian_locale(v);
  return 0;
}
