// ascii.h
// ASCII character classes, hex digits and case folding as the rule parsers
// and PCRE2's default tables read them: bytes, never the locale. Constexpr;
// any thread.
#pragma once

namespace common {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  return is_digit(c)            ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// ASCII letters to lower case, every other byte as it is (`Char`: char or
// std::uint8_t).
template <class Char>
constexpr Char ascii_lower(Char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

}  // namespace common
