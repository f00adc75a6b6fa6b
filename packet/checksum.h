// checksum.h
// The Internet checksum (RFC 1071) and the TCP/UDP pseudo-header sums for IPv4
// (RFC 9293 3.1) and IPv6 (RFC 8200 8.1). Sums are kept unfolded in 64 bits so
// that spans can be added one after the other; fold once at the end. Pure
// functions, callable from any thread.
#pragma once

#include <cstdint>

#include "packet/bytes.h"

namespace packet {

// Adds `data` as big-endian 16-bit words to `sum`; an odd last byte is padded
// with a zero byte. Every span but the last one added must have even length.
std::uint64_t checksum_add(std::uint64_t sum, BytesView data) noexcept;

// The 16-bit one's complement sum: carries folded back in.
constexpr std::uint16_t checksum_fold(std::uint64_t sum) noexcept {
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The value stored in a checksum field: the complement of the folded sum.
// Over a header whose checksum field holds a correct value it is 0.
constexpr std::uint16_t checksum_finish(std::uint64_t sum) noexcept {
  return static_cast<std::uint16_t>(~checksum_fold(sum));
}

// RFC 1624 3, eqn. 3: the checksum field after one 16-bit word it covers
// changed from `old_word` to `new_word`, HC' = ~(~HC + ~m + m'). Only the
// covered bytes' sum enters, so it holds whatever layers enclose them, and a
// checksum that was wrong stays exactly as wrong.
constexpr std::uint16_t checksum_update(std::uint16_t check, std::uint16_t old_word,
                                        std::uint16_t new_word) noexcept {
  return checksum_finish(std::uint64_t{static_cast<std::uint16_t>(~check)} +
                         static_cast<std::uint16_t>(~old_word) + new_word);
}

// `src` and `dst` are the 4-byte addresses as they stand in the IPv4 header.
std::uint64_t ipv4_pseudo_header_sum(BytesView src, BytesView dst, std::uint8_t protocol,
                                     std::uint16_t length) noexcept;

// `src` and `dst` are the 16-byte addresses as they stand in the IPv6 header.
std::uint64_t ipv6_pseudo_header_sum(BytesView src, BytesView dst, std::uint32_t length,
                                     std::uint8_t next_header) noexcept;

}  // namespace packet
