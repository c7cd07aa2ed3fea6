#include "main/env.h"

#include <glib.h>

#include <cstdlib>

namespace vetmo {

std::optional<std::string> process_env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
  return std::string(v);
}

}  // namespace vetmo
