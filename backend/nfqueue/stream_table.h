// stream_table.h
// The TCP flows of one handler in stream mode: for each flow the next
// expected sequence number, the last bytes before it and the bytes kept ahead
// of a hole, so that a pattern split across segments is judged joined. Owned
// by one handler thread and touched by it alone (no locks). All memory is
// taken when the table is made; judging a segment allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nfqueue {

// Bounds of stream mode, each named once; the README states them.
// Flows tracked per handler (per queue); a full table evicts the least
// recently used flow.
inline constexpr std::size_t kStreamFlows = 4096;
// How far back in the flow a match may begin: the joined text holds up to
// this many bytes before the segment's first new byte.
inline constexpr std::size_t kStreamWindowBytes = 1024;
// How far ahead of the next expected byte a flow keeps bytes that arrived
// early (a power of two: the store is a ring indexed by sequence number).
// Room for a few offload super-packets of 64 KiB behind a hole.
inline constexpr std::size_t kStreamAheadBytes = 262144;
// Separate runs of early bytes one flow may hold.
inline constexpr std::size_t kStreamAheadRuns = 16;
// Stores for early bytes per handler, shared by its flows; a flow holds one
// only while it has bytes ahead of a hole.
inline constexpr std::size_t kStreamAheadStores = 16;
// Blacklist rules per direction up to which a handler keeps, per flow and
// rule, where a partial match may still complete (8 bytes each); a longer
// blacklist is searched from the window's start every time.
inline constexpr std::size_t kStreamNotedRules = 256;
// A flow not seen for this long starts afresh.
inline constexpr std::int64_t kStreamIdleNs = 600'000'000'000;

// Innermost addresses and ports of a segment, in the order sent: a flow is
// one direction of one connection. IPv4 addresses fill the first 4 bytes of
// each 16 and leave the rest zero.
struct flow_key {
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t family = 0;  // 4 or 6

  bool operator==(const flow_key&) const noexcept = default;
};

struct tcp_segment {
  flow_key key;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;  // byte 13 of the TCP header
  std::span<const std::uint8_t> payload;
};

enum class stream_verdict : std::uint8_t {
  pass,   // accept unchanged
  block,  // a rule matched across the segment's start: rebuild it as for a blocked payload
  drop,   // the segment disagrees with bytes already passed, or cannot be kept
};

// The text a segment is judged in: `joined` is the flow's bytes before the
// segment (`history_bytes` of them), then the segment's new bytes and any
// early bytes they join up with. A rule blocks when it has a match that ends
// after joined[history_bytes - 1], starts at `start_offset` or later, and
// starts no later than `start_limit` (the bytes from there on were already
// judged in the payload alone). `start_offset` is 0 when `joined` begins at
// the flow's first byte, else 1: joined[0] is then context only, so ^ and \A
// cannot match inside the stream.
//
// `flow`, `epoch` and `stream_at` let a caller keep per-flow notes about the
// joined text between segments: joined[0] is byte `stream_at` of the flow's
// in-order stream, and the flow's epoch changes whenever that stream changes
// without being judged joined (a new flow, a slot reused, a segment that was
// its own joined text), so a note taken under another epoch is void.
struct joined_text {
  std::span<const std::uint8_t> joined;
  std::size_t history_bytes = 0;
  std::size_t start_offset = 0;
  std::size_t start_limit = 0;
  std::uint32_t flow = 0;
  std::uint64_t epoch = 0;
  std::uint64_t stream_at = 0;
};

class stream_table {
 public:
  explicit stream_table(std::size_t flows = kStreamFlows);

  // Judges one TCP segment whose payload alone has already passed the rules
  // (payload-less segments included, for SYN, FIN and RST). `blocks(const
  // joined_text&)` returns true when a rule matches across; it is called at
  // most once. A blocked or dropped segment leaves the flow as it was, so a
  // retransmission of it is judged the same way again.
  template <class Blocks>
  stream_verdict judge(const tcp_segment& s, std::int64_t now_ns, Blocks&& blocks);

  std::size_t flows_in_use() const noexcept { return in_use_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  static constexpr std::uint32_t none = 0xffffffff;

  struct ahead_run {
    std::uint32_t from;  // offset from next_seq
    std::uint32_t to;    // one past the last byte
  };

  struct flow {
    flow_key key;
    std::uint32_t first_seq = 0;  // where the flow's known bytes begin
    std::uint32_t next_seq = 0;
    std::uint32_t history_bytes = 0;  // up to kStreamWindowBytes + 1
    std::uint64_t stream_bytes = 0;   // in-order bytes since the flow began
    std::int64_t last_seen_ns = 0;
    std::uint64_t epoch = 0;
    std::uint32_t bucket_next = none;
    std::uint32_t lru_prev = none;  // towards the most recently used
    std::uint32_t lru_next = none;  // towards the least recently used
    std::uint32_t store = none;     // early-bytes store, or none
    std::uint32_t run_count = 0;
    std::array<ahead_run, kStreamAheadRuns> runs{};
  };

  // The prepared judgement of a segment that begins at or before next_seq.
  struct in_order_plan {
    std::size_t new_bytes = 0;  // bytes of joined after the history
  };

  static constexpr std::size_t history_capacity = kStreamWindowBytes + 1;

  std::uint32_t find(const flow_key& key, std::size_t bucket) const noexcept;
  std::uint32_t create(const flow_key& key, std::size_t bucket, std::int64_t now_ns) noexcept;
  void remove(std::uint32_t i) noexcept;
  void reset(flow& f, std::uint32_t next_seq) noexcept;
  void touch(std::uint32_t i, std::int64_t now_ns) noexcept;
  void unlink_lru(std::uint32_t i) noexcept;
  void release_store(flow& f) noexcept;
  std::size_t bucket_of(const flow_key& key) const noexcept;

  std::uint8_t* history(std::uint32_t i) noexcept {
    return history_.get() + std::size_t{i} * history_capacity;
  }
  std::uint8_t* store(std::uint32_t s) noexcept {
    return stores_.get() + std::size_t{s} * kStreamAheadBytes;
  }

  // Whether the bytes before next_seq that `s` repeats agree with the history
  // (those older than the history cannot be compared and are let be).
  bool agrees_with_history(std::uint32_t i, std::uint32_t seq,
                           std::span<const std::uint8_t> bytes) noexcept;
  // Whether `bytes` at offset `from` (from next_seq) agree with the early
  // bytes already kept where they overlap.
  bool agrees_with_store(const flow& f, std::size_t from,
                         std::span<const std::uint8_t> bytes) noexcept;
  // Moves the flow's start back to `seq`: the bytes known so far become early
  // bytes ahead of it. False when they cannot all be kept.
  bool start_earlier(std::uint32_t i, std::uint32_t seq) noexcept;
  stream_verdict keep_ahead(std::uint32_t i, std::size_t from,
                            std::span<const std::uint8_t> bytes) noexcept;
  // Fills scratch_ with history + bytes + the early bytes they join, and
  // describes it; returns false when `bytes` disagree with kept early bytes.
  bool join(std::uint32_t i, std::span<const std::uint8_t> bytes, joined_text& text,
            in_order_plan& plan) noexcept;
  void commit(std::uint32_t i, const joined_text& text, const in_order_plan& plan,
              bool judged) noexcept;

  std::size_t capacity_;
  std::size_t bucket_mask_;
  std::vector<flow> flows_;
  std::vector<std::uint32_t> buckets_;
  std::unique_ptr<std::uint8_t[]> history_;
  std::unique_ptr<std::uint8_t[]> stores_;
  std::vector<std::uint32_t> free_stores_;
  std::vector<std::uint32_t> free_flows_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::uint32_t lru_head_ = none;  // most recently used
  std::uint32_t lru_tail_ = none;  // least recently used
  std::uint64_t next_epoch_ = 1;
  std::size_t in_use_ = 0;
};

inline constexpr std::uint8_t kTcpFlagFin = 0x01;
inline constexpr std::uint8_t kTcpFlagSyn = 0x02;
inline constexpr std::uint8_t kTcpFlagRst = 0x04;

template <class Blocks>
stream_verdict stream_table::judge(const tcp_segment& s, std::int64_t now_ns, Blocks&& blocks) {
  const std::size_t bucket = bucket_of(s.key);
  std::uint32_t i = find(s.key, bucket);
  if (i != none && now_ns - flows_[i].last_seen_ns > kStreamIdleNs) {
    remove(i);
    i = none;
  }
  // RFC 5961 3.2: Linux acts on a reset only at exactly the next expected
  // byte and discards any other, with whatever data it carries.
  if (s.flags & kTcpFlagRst) {
    if (i != none && s.seq == flows_[i].next_seq) remove(i);
    return stream_verdict::pass;
  }
  std::uint32_t seq = s.seq;
  if (s.flags & kTcpFlagSyn) {
    // A new connection: its data begins after the SYN's own sequence number.
    seq = s.seq + 1;
    if (i == none) i = create(s.key, bucket, now_ns);
    reset(flows_[i], seq);
  }
  if (s.payload.empty()) {
    if (i == none) return stream_verdict::pass;
    if ((s.flags & kTcpFlagFin) && seq == flows_[i].next_seq) {
      remove(i);
    } else {
      touch(i, now_ns);
    }
    return stream_verdict::pass;
  }
  if (i == none) {
    // Tracked from the first segment seen.
    i = create(s.key, bucket, now_ns);
    reset(flows_[i], seq);
  }
  touch(i, now_ns);

  std::span<const std::uint8_t> bytes = s.payload;
  const auto ahead = static_cast<std::int32_t>(seq - flows_[i].next_seq);
  if (ahead > 0) return keep_ahead(i, static_cast<std::size_t>(ahead), bytes);
  if (ahead < 0 && static_cast<std::int32_t>(flows_[i].first_seq - seq) > 0 &&
      flows_[i].stream_bytes == flows_[i].history_bytes) {
    // Bytes before the first ones seen: perhaps the filler of a hole that the
    // flow's first segment was ahead of. While every byte passed so far is
    // still at hand, the flow is taken to begin here instead.
    if (!start_earlier(i, seq)) return stream_verdict::drop;
  } else if (ahead < 0) {
    // Bytes before next_seq: Linux keeps the copy it already has.
    const std::size_t old_bytes =
        std::min(bytes.size(), static_cast<std::size_t>(-static_cast<std::int64_t>(ahead)));
    if (!agrees_with_history(i, seq, bytes.first(old_bytes))) return stream_verdict::drop;
    if (old_bytes == bytes.size()) return stream_verdict::pass;
    bytes = bytes.subspan(old_bytes);
  }
  joined_text text;
  in_order_plan plan;
  if (!join(i, bytes, text, plan)) return stream_verdict::drop;
  // With no bytes before the segment and none after it the joined text is the
  // payload itself, which has passed already.
  const bool judged = text.history_bytes > 0 || plan.new_bytes > bytes.size();
  if (judged && blocks(text)) return stream_verdict::block;
  commit(i, text, plan, judged);
  if ((s.flags & kTcpFlagFin) && plan.new_bytes == bytes.size()) remove(i);
  return stream_verdict::pass;
}

}  // namespace nfqueue
