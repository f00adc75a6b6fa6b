#include "packet/checksum.h"

namespace packet {

std::uint64_t checksum_add(std::uint64_t sum, bytes_view data) noexcept {
  std::size_t i = 0;
  // Four words at a time: the 64-bit sum cannot overflow for any span that
  // fits in memory (2^48 words of at most 0xffff).
  for (; data.size() - i >= 8; i += 8) {
    sum += std::uint64_t{load_be16(data, i)} + load_be16(data, i + 2) + load_be16(data, i + 4) +
           load_be16(data, i + 6);
  }
  for (; data.size() - i >= 2; i += 2) sum += load_be16(data, i);
  if (i < data.size()) sum += std::uint64_t{data[i]} << 8;
  return sum;
}

std::uint64_t ipv4_pseudo_header_sum(bytes_view src, bytes_view dst, std::uint8_t protocol,
                                     std::uint16_t length) noexcept {
  std::uint64_t sum = checksum_add(checksum_add(0, src.first(4)), dst.first(4));
  return sum + protocol + length;
}

std::uint64_t ipv6_pseudo_header_sum(bytes_view src, bytes_view dst, std::uint32_t length,
                                     std::uint8_t next_header) noexcept {
  std::uint64_t sum = checksum_add(checksum_add(0, src.first(16)), dst.first(16));
  return sum + (length >> 16) + (length & 0xffff) + next_header;
}

}  // namespace packet
