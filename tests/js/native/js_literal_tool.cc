// Reads lines of hexadecimal bytes and writes, one per line, the script string literal that the
// shell makes of each: the node test evaluates what comes out.
#include <iostream>
#include <string>

#include "main/setup.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      bytes += char(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    std::cout << vetmo::js_string_literal(bytes) << '\n';
  }
  return 0;
}
