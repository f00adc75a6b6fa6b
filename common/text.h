// text.h
// Parsers for the worker's two kinds of untrusted text, the queue-count
// argument and hex-encoded rule patterns, and the quoting of text for error
// messages. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace common {

// Optional '+' or '-', then one or more decimal digits, nothing else; the
// value must fit a signed 64-bit integer. Errors quote the argument and end in
// "invalid syntax" or "value out of range".
std::expected<std::int64_t, std::string> parse_int64(std::string_view text);

// Pairs of hex digits (either case), the first digit of a pair being the upper
// four bits. A byte that is no hex digit fails first (the leftmost one is
// named); otherwise an odd number of digits fails.
std::expected<std::string, std::string> hex_decode(std::string_view hex);

// Lower-case hex, two digits per byte: the inverse of hex_decode.
std::string hex_encode(std::string_view bytes);

// The argument in double quotes, with quotes, backslashes and non-printable
// bytes escaped, so that an error text shows exactly what was given.
std::string quote(std::string_view text);

}  // namespace common
