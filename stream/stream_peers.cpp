#include "stream/stream_peers.h"

#include <cstring>
#include <random>

#include "packet/tcp.h"

namespace stream {

namespace {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

FlowKey reversed(const FlowKey& k) noexcept {
  FlowKey r = k;
  r.src = k.dst;
  r.dst = k.src;
  r.src_port = k.dst_port;
  r.dst_port = k.src_port;
  return r;
}

std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr std::uint64_t tag_of(std::uint64_t h) noexcept { return (h >> 48) | 1; }
constexpr std::uint64_t word_tag(std::uint64_t w) noexcept { return w >> 48; }

}  // namespace

StreamPeers::StreamPeers()
    : seed_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32),
      slots_(std::make_unique<Slot[]>(kStreamPeerSlots)) {}

std::uint64_t StreamPeers::hash(const FlowKey& key) const noexcept {
  // Seeded, so that a sender cannot choose flows that meet in one slot.
  // The ports in a round of their own: XORed into the same word as an
  // address, a port and an address byte that differ together cancel out.
  std::uint64_t h = (seed_ ^ key.family ^
                     (std::uint64_t{key.src_port} << 32 | std::uint64_t{key.dst_port} << 48)) *
                    0xff51afd7ed558ccdull;
  h ^= h >> 33;
  for (const auto* part : {key.src.data(), key.dst.data()}) {
    for (std::size_t off = 0; off < 16; off += 8) {
      h = (h ^ load64(part + off)) * 0xff51afd7ed558ccdull;
      h ^= h >> 33;
    }
  }
  h = (h ^ key.path) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

void StreamPeers::heard(const SentSegment& s) noexcept {
  // The slot of the reverse flow: the one whose receiver sent this.
  const std::uint64_t h = hash(reversed(s.key));
  Slot& sl = slots_[h & (kStreamPeerSlots - 1)];
  const std::uint64_t tag = tag_of(h);
  const bool syn = (s.flags & packet::kTcpSyn) != 0;
  const std::uint32_t end = s.seq + s.sequence_bytes;

  // Written by the one thread that sees this direction of the flow (a
  // queue's flows stay on it), so load and store do not race but for two
  // flows in one slot, where either may win.
  std::uint64_t sent = sl.sent.load(std::memory_order_relaxed);
  const bool sent_ours = word_tag(sent) == tag;
  std::uint64_t shift_bits = sent_ours ? sent & 0xff00 : 0;  // 0: SYN not seen
  if (syn) shift_bits = std::uint64_t(s.window_shift + 2) << 8;
  const auto old_end = static_cast<std::uint32_t>(sent >> 16);
  if (syn || !sent_ours || static_cast<std::int32_t>(end - old_end) > 0) {
    sl.sent.store(tag << 48 | std::uint64_t{end} << 16 | shift_bits | 1, std::memory_order_release);
  } else if ((sent & 0xff00) != shift_bits) {
    sl.sent.store((sent & ~std::uint64_t{0xff00}) | shift_bits, std::memory_order_release);
  }

  if ((s.flags & packet::kTcpAck) == 0) {
    // A SYN of a new connection: whatever was acknowledged before is void.
    if (syn) sl.acked.store(0, std::memory_order_release);
    return;
  }
  // RFC 7323 2.2: a SYN's window is never scaled. Stored shifted down, so
  // that scaling it back never makes it larger than it was.
  std::uint32_t window = s.window;
  if (syn && s.window_shift > 0) window >>= s.window_shift;
  const std::uint64_t acked = sl.acked.load(std::memory_order_relaxed);
  // The newest acknowledgment wins: a receiver's acknowledgment and right
  // edge only ever move forward (Linux never shrinks its window).
  if (syn || word_tag(acked) != tag ||
      static_cast<std::int32_t>(s.ack - static_cast<std::uint32_t>(acked >> 16)) >= 0) {
    sl.acked.store(tag << 48 | std::uint64_t{s.ack} << 16 | window, std::memory_order_release);
  }
}

ReceiverView StreamPeers::receiver_of(const FlowKey& key) const noexcept {
  const std::uint64_t h = hash(key);
  const Slot& sl = slots_[h & (kStreamPeerSlots - 1)];
  const std::uint64_t tag = tag_of(h);
  ReceiverView v;
  const std::uint64_t sent = sl.sent.load(std::memory_order_acquire);
  if (word_tag(sent) == tag) {
    v.sent_known = true;
    v.sent_end = static_cast<std::uint32_t>(sent >> 16);
    if ((sent & 0xff00) != 0) {
      v.shift = static_cast<std::int8_t>(static_cast<int>((sent >> 8) & 0xff) - 2);
    }
  }
  const std::uint64_t acked = sl.acked.load(std::memory_order_acquire);
  if (word_tag(acked) == tag) {
    v.known = true;
    v.ack = static_cast<std::uint32_t>(acked >> 16);
    v.window = static_cast<std::uint32_t>(acked & 0xffff);
  }
  return v;
}

void StreamPeers::clear() noexcept {
  for (std::size_t i = 0; i < kStreamPeerSlots; ++i) {
    slots_[i].acked.store(0, std::memory_order_relaxed);
    slots_[i].sent.store(0, std::memory_order_relaxed);
  }
}

StreamPeers& shared_stream_peers() {
  static StreamPeers peers;
  return peers;
}

}  // namespace stream
