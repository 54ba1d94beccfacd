#pragma once
// Matching texts against a written-out form with placeholders; std::regex draws false
// "maybe uninitialized" warnings from GCC 12 in the sanitizer builds.

#include <algorithm>
#include <cctype>
#include <string_view>

// True when `text` is `pattern` with each <n> standing for a run of decimal digits and each <any>
// for any text.
inline bool matchesPattern(std::string_view text, std::string_view pattern) {
  const auto next = std::min(pattern.find("<n>"), pattern.find("<any>"));
  const auto literal = pattern.substr(0, next);
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  if (next == std::string_view::npos) return text.empty();
  pattern.remove_prefix(next);
  const bool digits = pattern.substr(0, 3) == "<n>";
  pattern.remove_prefix(digits ? 3 : 5);
  for (std::size_t k = digits ? 1 : 0; k <= text.size(); ++k) {
    if (digits && !std::isdigit(static_cast<unsigned char>(text[k - 1]))) return false;
    if (matchesPattern(text.substr(k), pattern)) return true;
  }
  return false;
}
