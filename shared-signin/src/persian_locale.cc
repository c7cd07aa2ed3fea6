#include "shared-signin/persian_locale.h"

#include <string>

#include "shared-signin/text.h"

namespace signin {

bool is_persian_locale(std::string_view locale) {
  std::string_view s = trim_unicode_space(locale);
  if (s.empty()) return false;
  s = s.substr(0, s.find_first_of("-.@_"));
  std::string lang(s);
  for (char& c : lang) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lang == "fa" || lang == "fas" || lang == "per" || lang == "pes" || lang == "prs";
}

}  // namespace signin
