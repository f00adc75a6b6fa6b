#include "packet/checksum.h"

#include <bit>
#include <cstring>

namespace packet {

std::uint64_t checksum_add(std::uint64_t sum, BytesView data) noexcept {
  // RFC 1071 2(B): the sum does not depend on byte order. Whole 64-bit loads
  // in the host's order are added as two 32-bit halves, folded to 16 bits
  // and swapped into network order once; the 64-bit sum cannot overflow for
  // any span under 16 GiB.
  std::uint64_t native = 0;
  std::size_t i = 0;
  for (; data.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data.data() + i, sizeof w);
    native += (w & 0xffffffff) + (w >> 32);
  }
  if (i > 0) {
    auto folded = static_cast<std::uint16_t>(checksum_fold(native));
    if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
    sum += folded;
  }
  for (; data.size() - i >= 2; i += 2) sum += load_be16(data, i);
  if (i < data.size()) sum += std::uint64_t{data[i]} << 8;
  return sum;
}

std::uint64_t ipv4_pseudo_header_sum(BytesView src, BytesView dst, std::uint8_t protocol,
                                     std::uint16_t length) noexcept {
  std::uint64_t sum = checksum_add(checksum_add(0, src.first(4)), dst.first(4));
  return sum + protocol + length;
}

std::uint64_t ipv6_pseudo_header_sum(BytesView src, BytesView dst, std::uint32_t length,
                                     std::uint8_t next_header) noexcept {
  std::uint64_t sum = checksum_add(checksum_add(0, src.first(16)), dst.first(16));
  return sum + (length >> 16) + (length & 0xffff) + next_header;
}

}  // namespace packet
