// test_support.h
// Small helpers the unit tests and benchmarks share: names for parameterised
// cases, hex text of bytes and back, and rule tokens. Header-only and free of
// any library, so that every test can include it. Test code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Names a parameterised case after its `name` field (pass it as the last
// argument of INSTANTIATE_TEST_SUITE_P).
struct CaseName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& param_info) const {
    return std::string(param_info.param.name);
  }
};

// Lower-case hex digits, two per byte.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  return hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The bytes of well-formed hex text (test input, so not validated); a last odd
// digit is ignored.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  const auto digit = [](char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  }
  return out;
}

// A rule token: the two prefix bytes, then the pattern in lower-case hex.
inline std::string token(std::string_view prefix, std::string_view pattern) {
  return std::string(prefix) + hex(pattern);
}

}  // namespace test_support
