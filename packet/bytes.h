// bytes.h
// Byte spans and big-endian field access for the packet unit. The helpers only
// index: every caller proves the field lies inside the span before reading it.
// Free of state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace packet {

using BytesView = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

constexpr std::uint16_t load_be16(BytesView b, std::size_t off) noexcept {
  return static_cast<std::uint16_t>(b[off] << 8 | b[off + 1]);
}

constexpr std::uint32_t load_be32(BytesView b, std::size_t off) noexcept {
  return static_cast<std::uint32_t>(b[off]) << 24 | static_cast<std::uint32_t>(b[off + 1]) << 16 |
         static_cast<std::uint32_t>(b[off + 2]) << 8 | static_cast<std::uint32_t>(b[off + 3]);
}

constexpr void store_be16(MutableBytes b, std::size_t off, std::uint16_t v) noexcept {
  b[off] = static_cast<std::uint8_t>(v >> 8);
  b[off + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace packet
