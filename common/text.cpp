/*
 * Converts between raw text and its printable, numeric or hex forms, keeping no state between
 * calls. The parsers return failures as message strings; parse_int64 passes its input through
 * quote, so control bytes cannot reach the message raw.
 */
#include "common/text.h"

#include <cstdio>
#include <limits>

#include "common/ascii.h"

namespace common {

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      char esc[5];
      // Four characters and the terminator fill esc exactly; the unsigned c keeps a byte such as
      // 0xe9 from being sign-extended into more digits.
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out.append(esc);
    }
  }
  out.push_back('"');
  return out;
}

std::expected<std::int64_t, std::string> parse_int64(std::string_view text) {
  const auto error = [&](const char* what) {
    return std::unexpected("parsing " + quote(text) + ": " + what);
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return error("invalid syntax");
  // Accumulate the magnitude unsigned; 2^63 is representable only when negative.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return error("invalid syntax");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude never exceeds 2^63. At 922337203685477580 a digit 8
    // still fits and gives 2^63, while a 9 sets overflow.
    if (magnitude > (kLimit - digit) / 10) {
      overflow = true;  // keep scanning: a later bad byte is still a syntax error
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow || (!negative && magnitude == kLimit)) return error("value out of range");
  // Unsigned negation wraps modulo 2^64, so a magnitude of 2^63 becomes the smallest int64 without
  // signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::expected<std::string, std::string> hex_decode(std::string_view hex) {
  // Checks every byte before the length, so "abz" reports offset 2 rather than an odd length, and
  // the decoding loop below can use hex_value's results unchecked.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const auto c = static_cast<unsigned char>(hex[i]);
    if (hex_value(hex[i]) < 0) {
      char text[64];
      if (c >= 0x20 && c < 0x7f) {
        std::snprintf(text, sizeof text, "invalid byte 0x%02x ('%c') at offset %zu", c, c, i);
      } else {
        std::snprintf(text, sizeof text, "invalid byte 0x%02x at offset %zu", c, i);
      }
      return std::unexpected(std::string(text));
    }
  }
  if (hex.size() % 2 != 0) return std::unexpected(std::string("odd length hex string"));
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    // For "4a", hi is 4 and lo is 10, giving 0x4a.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace common
