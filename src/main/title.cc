#include "main/title.h"

#include "shared-signin/persian_locale.h"
#include "shared-signin/text.h"

namespace vetmo {

std::string localized_app_title(const EnvReader& env) {
  auto trimmed = [&](const char* name) -> std::string {
    auto v = env(name);
    return v ? std::string(signin::trim_unicode_space(*v)) : std::string();
  };
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = trimmed(name);
    if (!locale.empty()) break;
  }
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) {
    return std::string(kTitleEnglish);
  }
  std::string language = trimmed("LANGUAGE");
  std::string decider = locale;
  size_t start = 0;
  while (start <= language.size() && !language.empty()) {
    size_t colon = language.find(':', start);
    std::string_view piece = signin::trim_unicode_space(std::string_view(language).substr(
        start, colon == std::string::npos ? std::string::npos : colon - start));
    if (!piece.empty()) {
      decider = std::string(piece);
      break;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::string(signin::is_persian_locale(decider) ? kTitlePersian : kTitleEnglish);
}

}  // namespace vetmo
