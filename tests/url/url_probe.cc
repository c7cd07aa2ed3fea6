// Reads one JSON string per line from standard input and writes, per line, what the
// framework's address reader makes of it: {"ok":false} or {"ok":true,"scheme","host","href"}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/address.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json out = {{"ok", false}};
    auto in = nlohmann::json::parse(line, nullptr, false);
    if (in.is_string()) {
      if (auto u = fw::parse_url(in.get<std::string>())) {
        out = {{"ok", true}, {"scheme", u->scheme}, {"host", u->host}, {"href", u->href()}};
      }
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
