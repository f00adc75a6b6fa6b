// stream_peers.h
// What the receiver of each TCP flow has said back: its acknowledgment, its
// window and how far its own sequence numbers reach. Its replies arrive on
// another queue thread than the flow's segments, so every queue thread shares
// this table: a fixed array of atomic words, allocated once, read and written
// without locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/stream_table.h"

namespace stream {

// Slots of the table, shared by all queues; two flows that meet in a slot
// and share its 16-bit tag as well would read each other's words.
inline constexpr std::size_t kStreamPeerSlots = 65536;

// The options of a SYN that matter to the other side: the window scale
// offered (RFC 7323 2.2; -1 none).
struct SentSegment {
  FlowKey key;  // as sent
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;  // the raw field
  std::int8_t window_shift = -1;
  std::uint32_t sequence_bytes = 0;  // payload bytes, plus one each for SYN and FIN
};

class StreamPeers {
 public:
  StreamPeers();

  // Records what a segment that passes says about its own flow's reverse:
  // the reverse flow's receiver (this segment's sender) holds every byte
  // before `ack` and takes bytes up to its window's right edge; and this
  // sender has sent sequence numbers up to seq + sequence_bytes.
  void heard(const SentSegment& s) noexcept;

  // What the receiver of flow `key` has said; known and sent_known are
  // false when nothing was heard from it.
  ReceiverView receiver_of(const FlowKey& key) const noexcept;

  // Forgets everything heard; only while no queue thread uses the table.
  void clear() noexcept;

 private:
  // Two words per slot, each tag << 48 | value: `acked` holds ack << 16 |
  // window, `sent` holds end << 16 | (shift + 2) << 8 | 1.
  struct alignas(16) Slot {
    std::atomic<std::uint64_t> acked{0};
    std::atomic<std::uint64_t> sent{0};
  };

  std::uint64_t hash(const FlowKey& key) const noexcept;

  std::uint64_t seed_;
  std::unique_ptr<Slot[]> slots_;
};

// The table every queue thread of this process shares, made on first use.
StreamPeers& shared_stream_peers();

}  // namespace stream
