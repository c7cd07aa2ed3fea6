// Reading the environment as the start-up rules need it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vetmo {

// Returns a variable's value, or nullopt when it is unset. Tests pass their own.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> process_env_text(const char* name);

}  // namespace vetmo
