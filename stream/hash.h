// hash.h
// The mixing step of stream mode's seeded hashes (a flow's bucket and tag in
// its table, its shard, the path it came by): a multiply and an xor-shift per
// 64-bit word. Pure; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "packet/bytes.h"

namespace stream {

// `v` mixed into `h`.
constexpr std::uint64_t hash_mix(std::uint64_t h, std::uint64_t v) noexcept {
  h = (h ^ v) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}

// The bytes mixed into `h` eight at a time (the last word filled with
// zeros), then their count, so that runs that differ only by trailing zero
// bytes differ.
inline std::uint64_t hash_bytes(std::uint64_t h, packet::BytesView b) noexcept {
  for (std::size_t at = 0; at < b.size(); at += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, std::min<std::size_t>(8, b.size() - at));
    h = hash_mix(h, v);
  }
  return hash_mix(h, b.size());
}

}  // namespace stream
