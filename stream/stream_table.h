// stream_table.h
// The TCP flows of one queue thread in stream mode: for each flow the next
// expected sequence number, the last bytes before it and the bytes kept ahead
// of a hole, so that a pattern split across segments is judged joined. Owned
// by that thread and touched by it alone (no locks). All memory is
// taken when the table is made; judging a segment allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/counters.h"
#include "packet/tcp.h"

namespace nfqueue {

// Bounds of stream mode, each named once; the documentation lists them.
// Flows tracked per queue thread; a full table evicts the least recently used
// flow.
inline constexpr std::size_t kStreamFlows = 4096;
// How far back in the flow a match may begin: the joined text holds up to
// this many bytes before the segment's first new byte.
inline constexpr std::size_t kStreamWindowBytes = 1024;
// How far ahead of the next expected byte a flow keeps bytes that arrived
// early (a power of two: the store is a ring indexed by sequence number).
// Room for the 64 KiB offload super-packets a fast sender has in flight
// behind a hole.
inline constexpr std::size_t kStreamAheadBytes = 1048576;
// Separate runs of early bytes one flow may hold.
inline constexpr std::size_t kStreamAheadRuns = 16;
// Stores for early bytes per queue thread, shared by its flows; a flow holds
// one only while it has bytes ahead of a hole.
inline constexpr std::size_t kStreamAheadStores = 16;
// Blacklist rules per direction up to which a queue thread keeps, per flow
// and rule, where a partial match may still complete (8 bytes each); a longer
// blacklist is searched from the window's start every time.
inline constexpr std::size_t kStreamNotedRules = 256;
// A flow not seen for this long starts afresh.
inline constexpr std::int64_t kStreamIdleNs = 600'000'000'000;

// Innermost addresses and ports of a segment, in the order sent: a flow is
// one direction of one connection. IPv4 addresses fill the first 4 bytes of
// each 16 and leave the rest zero.
struct FlowKey {
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t family = 0;  // 4 or 6

  bool operator==(const FlowKey&) const noexcept = default;
};

// What the receiver of a flow last said about it, from the segments it sent
// back (stream_peers.h): it holds every byte before `ack`, and takes bytes
// up to ack + (window << its scale). `shift` is its window scale: -1 when it
// offered none, -2 when its SYN was not seen.
struct ReceiverView {
  bool known = false;
  std::uint32_t ack = 0;
  std::uint32_t window = 0;
  std::int8_t shift = -2;
  // Whether the receiver's own segments were seen, and where the sequence
  // numbers it has sent end.
  bool sent_known = false;
  std::uint32_t sent_end = 0;
};

struct TcpSegment {
  FlowKey key;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;  // the flags byte (packet::kTcpFlagsAt)
  std::span<const std::uint8_t> payload;
  // From the options: the timestamp value (RFC 7323 3), the kind of a
  // signature option (packet::kTcpOptionMd5 or kTcpOptionAuth; 0: none), and
  // whether a SYN offers window scaling.
  bool has_timestamp = false;
  std::uint32_t ts_value = 0;
  std::uint8_t signature = 0;
  bool window_scale = false;
  // Sent by this host's own stack (the outgoing queues): a resent copy holds
  // exactly the bytes of the first, which were judged in their place, even
  // when the history no longer holds them to compare.
  bool local_sender = false;
  ReceiverView receiver;
};

enum class StreamVerdict : std::uint8_t {
  pass,   // accept unchanged
  block,  // a rule matched across the segment's start: rebuild it as for a blocked payload
  drop,   // the receiver would not take it as the flow sees it, or it cannot be judged
};

// Why stream mode dropped a segment; each cause has its own count, printed
// as dropped_stream_<name> (netfilter/counters.h).
using StreamDrop = netfilter::StreamDrop;

// A log line's words for a drop cause, naming its count.
const char* stream_drop_reason(StreamDrop why) noexcept;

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
// its own joined text), so a note taken under another epoch is void. Epoch 0
// marks early bytes judged ahead of a hole: no note may be taken of them.
struct JoinedText {
  std::span<const std::uint8_t> joined;
  std::size_t history_bytes = 0;
  std::size_t start_offset = 0;
  std::size_t start_limit = 0;
  std::uint32_t flow = 0;
  std::uint64_t epoch = 0;
  std::uint64_t stream_at = 0;
};

class StreamTable {
 public:
  explicit StreamTable(std::size_t flows = kStreamFlows);

  // Judges one TCP segment whose payload alone has already passed the rules
  // (payload-less segments included, for SYN, FIN and RST). `blocks(const
  // JoinedText&)` returns true when a rule matches across; it is called at
  // most once. A blocked or dropped segment leaves the flow as it was, so a
  // retransmission of it is judged the same way again; last_drop() says why
  // a segment was dropped. A SYN's payload never enters the flow: the caller
  // strips it (stream_judge.h).
  template <class Blocks>
  StreamVerdict judge(const TcpSegment& s, std::int64_t now_ns, Blocks&& blocks);

  StreamDrop last_drop() const noexcept { return last_drop_; }
  std::size_t flows_in_use() const noexcept { return in_use_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;

  struct AheadRun {
    std::uint32_t from;  // offset from next_seq
    std::uint32_t to;    // one past the last byte
  };

  struct Flow {
    FlowKey key;
    std::uint32_t first_seq = 0;  // where the flow's known bytes begin
    std::uint32_t next_seq = 0;
    std::uint32_t history_bytes = 0;  // up to kStreamWindowBytes + 1
    std::uint64_t stream_bytes = 0;   // in-order bytes since the flow began
    std::int64_t last_seen_ns = 0;
    std::uint64_t epoch = 0;
    std::uint32_t bucket_next = kNone;
    std::uint32_t lru_prev = kNone;  // towards the most recently used
    std::uint32_t lru_next = kNone;  // towards the least recently used
    std::uint32_t store = kNone;     // early-bytes store, or none
    std::uint32_t run_count = 0;
    std::uint32_t isn = 0;        // the SYN's sequence number, when syn_start
    std::uint32_t ts_recent = 0;  // newest timestamp of an in-order segment, when ts_known
    bool syn_start = false;       // began with its SYN: first_seq never moves
    bool ts_known = false;
    std::int8_t window_scale = -1;  // its SYN offered scaling: 1, or not: 0; -1 no SYN seen
    std::uint8_t signature = 0;     // the signature kind the flow began with
    std::array<AheadRun, kStreamAheadRuns> runs{};
  };

  // The prepared judgement of a segment that begins at or before next_seq.
  struct InOrderPlan {
    std::size_t new_bytes = 0;  // bytes of joined after the history
  };

  // The prepared judgement of early bytes: the runs once they are kept.
  struct AheadPlan {
    std::array<AheadRun, kStreamAheadRuns> runs{};
    std::uint32_t count = 0;
    std::size_t from = 0;
    bool judged = false;
  };

  enum class OldBytes : std::uint8_t { agree, differ, uncomparable, before_start };

  static constexpr std::size_t kHistoryCapacity = kStreamWindowBytes + 1;

  std::uint32_t find(const FlowKey& key, std::size_t bucket) const noexcept;
  std::uint32_t create(const FlowKey& key, std::size_t bucket, std::int64_t now_ns) noexcept;
  void remove(std::uint32_t i) noexcept;
  void reset(Flow& f, std::uint32_t next_seq) noexcept;
  // Starts the flow afresh at a SYN (or at the first segment seen) and notes
  // what its first segment says about signatures, scaling and timestamps.
  void begin(Flow& f, const TcpSegment& s, bool syn) noexcept;
  void touch(std::uint32_t i, std::int64_t now_ns) noexcept;
  void unlink_lru(std::uint32_t i) noexcept;
  void release_store(Flow& f) noexcept;
  std::size_t bucket_of(const FlowKey& key) const noexcept;
  StreamVerdict dropped(StreamDrop why) noexcept {
    last_drop_ = why;
    return StreamVerdict::drop;
  }

  std::uint8_t* history(std::uint32_t i) noexcept {
    return history_.get() + std::size_t{i} * kHistoryCapacity;
  }
  std::uint8_t* store(std::uint32_t s) noexcept {
    return stores_.get() + std::size_t{s} * kStreamAheadBytes;
  }

  // What the receiver makes of the bytes before next_seq that `bytes` (at
  // `seq`) repeat: those it has acknowledged it discards; the rest must agree
  // with the history, and older ones cannot be compared.
  OldBytes check_old(std::uint32_t i, std::uint32_t seq, std::span<const std::uint8_t> bytes,
                     const ReceiverView& receiver) noexcept;
  // Whether `bytes` at offset `from` (from next_seq) agree with the early
  // bytes already kept where they overlap.
  bool agrees_with_store(const Flow& f, std::size_t from,
                         std::span<const std::uint8_t> bytes) noexcept;
  // Moves the flow's start back to `seq`: the bytes known so far become early
  // bytes ahead of it. False when they cannot all be kept.
  bool start_earlier(std::uint32_t i, std::uint32_t seq) noexcept;
  // Early bytes at `from`: merges them with the runs kept and fills scratch_
  // with them joined to the early bytes around them (at most a window each
  // way), for a judgement like that of in-order bytes.
  std::optional<StreamDrop> plan_ahead(std::uint32_t i, std::size_t from,
                                       std::span<const std::uint8_t> bytes, JoinedText& text,
                                       AheadPlan& plan) noexcept;
  void commit_ahead(std::uint32_t i, std::span<const std::uint8_t> bytes,
                    const AheadPlan& plan) noexcept;
  // Fills scratch_ with history + bytes + the early bytes they join, and
  // describes it; returns false when `bytes` disagree with kept early bytes.
  bool join(std::uint32_t i, std::span<const std::uint8_t> bytes, JoinedText& text,
            InOrderPlan& plan) noexcept;
  void commit(std::uint32_t i, const JoinedText& text, const InOrderPlan& plan,
              bool judged) noexcept;
  void take_timestamp(Flow& f, const TcpSegment& s) noexcept {
    if (!s.has_timestamp) return;
    if (!f.ts_known || static_cast<std::int32_t>(s.ts_value - f.ts_recent) > 0) {
      f.ts_recent = s.ts_value;
    }
    f.ts_known = true;
  }

  std::size_t capacity_;
  std::size_t bucket_mask_;
  std::vector<Flow> flows_;
  std::vector<std::uint32_t> buckets_;
  std::unique_ptr<std::uint8_t[]> history_;
  std::unique_ptr<std::uint8_t[]> stores_;
  std::vector<std::uint32_t> free_stores_;
  std::vector<std::uint32_t> free_flows_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::uint32_t lru_head_ = kNone;  // most recently used
  std::uint32_t lru_tail_ = kNone;  // least recently used
  std::uint64_t next_epoch_ = 1;
  std::size_t in_use_ = 0;
  StreamDrop last_drop_ = StreamDrop::differs;  // of the last segment dropped
};

template <class Blocks>
StreamVerdict StreamTable::judge(const TcpSegment& s, std::int64_t now_ns, Blocks&& blocks) {
  const std::size_t bucket = bucket_of(s.key);
  std::uint32_t i = find(s.key, bucket);
  if (i != kNone && now_ns - flows_[i].last_seen_ns > kStreamIdleNs) {
    remove(i);
    i = kNone;
  }
  const bool syn = (s.flags & packet::kTcpSyn) != 0;
  const bool rst = (s.flags & packet::kTcpRst) != 0;
  if (i != kNone) {
    const Flow& f = flows_[i];
    // RFC 2385 / RFC 5925: Linux drops a segment that carries a signature its
    // socket has no key for, and one without where it has a key.
    if (s.signature != f.signature) return dropped(StreamDrop::signature);
    // RFC 7323 5.3 as Linux applies it: a timestamp more than 1 behind the
    // last one taken fails, except on a reset; ours is never older than the
    // receiver's, since it takes every in-order segment the receiver could.
    if (s.has_timestamp && f.ts_known && !rst &&
        (!s.payload.empty() || (s.flags & (packet::kTcpFin | packet::kTcpSyn)) != 0) &&
        static_cast<std::int32_t>(f.ts_recent - s.ts_value) > 1) {
      return dropped(StreamDrop::paws);
    }
  } else if (!syn && s.signature != 0) {
    // A flow picked up without its SYN is taken to have no key (begin()).
    return dropped(StreamDrop::signature);
  }
  // RFC 5961 3.2: Linux acts on a reset only at exactly the next expected
  // byte and discards any other, with whatever data it carries.
  if (rst) {
    if (i != kNone && s.seq == flows_[i].next_seq) remove(i);
    return StreamVerdict::pass;
  }
  if (syn) {
    if (i == kNone) {
      i = create(s.key, bucket, now_ns);
      begin(flows_[i], s, true);
      return StreamVerdict::pass;
    }
    Flow& f = flows_[i];
    touch(i, now_ns);
    // A retransmitted SYN changes nothing, and neither does a SYN on a flow
    // that has bytes: Linux answers it with a challenge ACK (RFC 5961 4)
    // and keeps the connection. A flow without bytes starts afresh at a new
    // SYN (a connection attempted again from the same port); what its
    // sender may still send for the old one lies before the new start or
    // far ahead of it, where it is dropped or judged with the early bytes.
    if (f.stream_bytes == 0 && f.run_count == 0 && !(f.syn_start && s.seq == f.isn)) {
      begin(f, s, true);
    }
    return StreamVerdict::pass;
  }
  if (s.payload.empty()) {
    if (i == kNone) return StreamVerdict::pass;
    if ((s.flags & packet::kTcpFin) && s.seq == flows_[i].next_seq) {
      remove(i);
    } else {
      touch(i, now_ns);
    }
    return StreamVerdict::pass;
  }
  if (i == kNone) {
    // Tracked from the first segment seen.
    i = create(s.key, bucket, now_ns);
    begin(flows_[i], s, false);
  }
  const std::int64_t seen_ns = flows_[i].last_seen_ns;
  touch(i, now_ns);

  std::uint32_t seq = s.seq;
  std::span<const std::uint8_t> bytes = s.payload;
  if (s.receiver.known) {
    // Linux takes no data that begins at or past the right edge of the
    // window it advertised (RFC 9293 3.10.7.4); an edge it advertised later
    // is never further left, so this one is safe to hold the sender to.
    const Flow& f = flows_[i];
    const int shift = s.receiver.shift == -1  ? 0
                      : s.receiver.shift >= 0 ? (f.window_scale == 0 ? 0 : s.receiver.shift)
                      : f.window_scale == 0   ? 0
                                              : 14;
    const auto edge =
        static_cast<std::uint32_t>(s.receiver.ack + (std::uint64_t{s.receiver.window} << shift));
    if (static_cast<std::int32_t>(seq - edge) >= 0) return dropped(StreamDrop::window);
  }
  const auto ahead = static_cast<std::int32_t>(seq - flows_[i].next_seq);
  if (ahead > 0) {
    JoinedText text;
    AheadPlan plan;
    if (const auto why = plan_ahead(i, static_cast<std::size_t>(ahead), bytes, text, plan)) {
      return dropped(*why);
    }
    if (plan.judged && blocks(text)) {
      if (flows_[i].run_count == 0) release_store(flows_[i]);
      return StreamVerdict::block;
    }
    commit_ahead(i, bytes, plan);
    return StreamVerdict::pass;
  }
  if (ahead < 0 && !flows_[i].syn_start &&
      static_cast<std::int32_t>(flows_[i].first_seq - seq) > 0 &&
      flows_[i].stream_bytes == flows_[i].history_bytes) {
    // Bytes before the first ones seen of a flow picked up without its SYN:
    // perhaps the filler of a hole that its first segment was ahead of.
    // While every byte passed so far is still at hand, the flow is taken to
    // begin here instead.
    if (!start_earlier(i, seq)) return dropped(StreamDrop::unkept);
  } else if (ahead < 0) {
    const std::size_t old =
        std::min(bytes.size(), static_cast<std::size_t>(-static_cast<std::int64_t>(ahead)));
    switch (check_old(i, seq, bytes.first(old), s.receiver)) {
      case OldBytes::agree:
        break;
      case OldBytes::differ:
        return dropped(StreamDrop::differs);
      case OldBytes::uncomparable:
        // Lost on the way to a remote reader: passing the copy again keeps
        // the connection going.
        if (s.local_sender) break;
        // Not a sign of life: a receiver that lost bytes the flow passed
        // keeps asking for them, and only once the flow has idled out does
        // their copy pass again (judged alone), rather than never.
        flows_[i].last_seen_ns = seen_ns;
        return dropped(StreamDrop::uncomparable);
      case OldBytes::before_start:
        return dropped(StreamDrop::before_start);
    }
    if (old == bytes.size()) return StreamVerdict::pass;
    bytes = bytes.subspan(old);
  }
  JoinedText text;
  InOrderPlan plan;
  if (!join(i, bytes, text, plan)) {
    return dropped(bytes.size() > 65536 ? StreamDrop::unkept : StreamDrop::differs);
  }
  // With no bytes before the segment and none after it the joined text is the
  // payload itself, which has passed already.
  const bool judged = text.history_bytes > 0 || plan.new_bytes > bytes.size();
  if (judged && blocks(text)) return StreamVerdict::block;
  commit(i, text, plan, judged);
  take_timestamp(flows_[i], s);
  if ((s.flags & packet::kTcpFin) && plan.new_bytes == bytes.size()) remove(i);
  return StreamVerdict::pass;
}

}  // namespace nfqueue
