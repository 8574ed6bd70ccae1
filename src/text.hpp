#pragma once
// Splitting text at a separator character.

#include <string_view>
#include <vector>

namespace text {

// The pieces between the separators: one more than there are separators,
// empty ones included. The pieces point into `text`.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace text
