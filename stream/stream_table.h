// stream_table.h
// The TCP flows of one part of the process in stream mode: for each flow the
// next expected sequence number, the last bytes before it, the bytes kept
// ahead of a hole, what its receiver has been told and what the receiver has
// said back (from the segments of the reverse flow), so that a pattern split
// across segments is judged joined, and tombstones of the flows given up.
// Not thread-safe: its owner (a shard, stream_judge.h) holds it under one
// lock. All memory is taken when the table is made; judging a segment
// allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "netfilter/counters.h"
#include "packet/tcp.h"

namespace stream {

// Bounds of stream mode, each named once; the documentation lists them.
//
// Memory for one queue thread's flows, early-bytes stores, notes and
// tombstones, unless the worker is told otherwise (--stream-memory).
inline constexpr std::size_t kStreamMemoryMiB = 192;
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
// The share of the budget spent on early-bytes stores (one in this many
// bytes), and the fewest stores a table has.
inline constexpr std::size_t kStreamStoreShareOfBudget = 8;
inline constexpr std::size_t kStreamMinStores = 8;
// One source address holds at most this fraction of a table's stores (and
// at least one): a few senders each holding a byte past a hole cannot take
// them all.
inline constexpr std::size_t kStreamStoresPerSourceDivisor = 4;
// A store whose flow has not moved its next expected byte for this long may
// be taken back for another flow; the flow it held is given up.
inline constexpr std::int64_t kStreamStoreStaleNs = 1'000'000'000;
// Blacklist rules per direction up to which a queue thread keeps, per flow
// and rule, where a partial match may still complete (8 bytes each), as far
// as a quarter of the budget allows; a longer blacklist is searched from the
// window's start every time.
inline constexpr std::size_t kStreamNotedRules = 256;
inline constexpr std::size_t kStreamNotesShareOfBudget = 4;
// Tombstone slots per flow slot: a flow given up with bytes in its history
// leaves its key's tag there, in sets of four that replace their oldest.
inline constexpr std::size_t kStreamTombstonesPerFlow = 4;

// Innermost addresses and ports of a segment, in the order sent: a flow is
// one direction of one connection. IPv4 addresses fill the first 4 bytes of
// each 16 and leave the rest zero. `path` sums up every layer the packet
// came through before its innermost IP header (addresses, protocols, SPIs,
// keys, tags and labels; 0 for none), so that TCP inside a tunnel is a flow
// of its own and never the plain flow of its inner 4-tuple.
struct FlowKey {
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t family = 0;  // 4 or 6
  std::uint64_t path = 0;

  bool operator==(const FlowKey&) const noexcept = default;
};

// What the receiver of a flow last said about it, from the segments it sent
// back (StreamTable::heard): it holds every byte before `ack`, and takes
// bytes up to ack + (window << its scale). `shift` is its window scale: -1
// when it offered none, -2 when its SYN was not seen.
struct ReceiverView {
  bool known = false;
  std::uint32_t ack = 0;
  std::uint32_t window = 0;
  std::int8_t shift = -2;
  // Whether the receiver's own segments were seen, and where the sequence
  // numbers it has sent end.
  bool sent_known = false;
  std::uint32_t sent_end = 0;
  // Whether the receiver's newest segment was a SYN, and a SYN-ACK of
  // `syn_ack`.
  bool newest_syn = false;
  bool newest_syn_acks = false;
  std::uint32_t syn_ack = 0;
};

// What a segment that passes says about its own flow's reverse, whose
// receiver is this segment's sender. The window scale its SYN offers
// (RFC 7323 2.2; -1 none).
struct SentSegment {
  FlowKey key;  // as sent
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;  // the raw field
  std::int8_t window_shift = -1;
  std::uint32_t sequence_bytes = 0;  // payload bytes, plus one each for SYN and FIN
};

struct TcpSegment {
  FlowKey key;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;     // when flags has ACK
  std::uint16_t window = 0;  // the raw field
  std::uint8_t flags = 0;    // the flags byte (packet::kTcpFlagsAt)
  std::span<const std::uint8_t> payload;
  // From the options: the timestamp value (RFC 7323 3), the kind of a
  // signature option (packet::kTcpOptionMd5 or kTcpOptionAuth; 0: none), and
  // the window scale a SYN offers (-1: none).
  bool has_timestamp = false;
  std::uint32_t ts_value = 0;
  std::uint8_t signature = 0;
  std::int8_t window_shift = -1;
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

struct StreamOutcome {
  StreamVerdict verdict = StreamVerdict::pass;
  StreamDrop why = StreamDrop::differs;  // when verdict is drop
};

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

// A borrowed callable bool(const JoinedText&): whether a rule matches across.
class BlocksRef {
 public:
  template <class F>
  BlocksRef(F&& f) noexcept  // NOLINT(google-explicit-constructor): a view of f
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, const JoinedText& t) {
          return (*static_cast<std::remove_reference_t<F>*>(o))(t);
        }) {}
  bool operator()(const JoinedText& t) const { return call_(obj_, t); }

 private:
  void* obj_;
  bool (*call_)(void*, const JoinedText&);
};

// How many flows and stores a budget of `bytes` holds, and up to how many
// blacklist rules their notes may cover (StreamJudge).
struct StreamLimits {
  std::size_t flows = 0;
  std::size_t stores = 0;
  std::size_t noted_rules = 0;
};
StreamLimits stream_limits(std::size_t bytes) noexcept;

class StreamTable {
 public:
  // What one flow costs, all told: its record, its history, its share of the
  // hash buckets and of the tombstones (the notes come on top, 8 bytes per
  // noted rule).
  static std::size_t flow_bytes() noexcept;

  explicit StreamTable(std::size_t flows = 4096, std::size_t stores = 16);

  // Judges one TCP segment whose payload alone has already passed the rules
  // (payload-less segments included, for SYN, FIN and RST). `blocks` is
  // called at most once. A blocked or dropped segment leaves the flow as it
  // was, so a retransmission of it is judged the same way again. A SYN's
  // payload never enters the flow: the caller strips it (stream_judge.h).
  StreamOutcome judge(const TcpSegment& s, std::int64_t now_ns, BlocksRef blocks);

  // Records what a segment that passes says, in the entry of its reverse
  // flow: that flow's receiver (this segment's sender) holds every byte
  // before `ack` and takes bytes up to its window's right edge, and this
  // sender has sent sequence numbers up to seq + sequence_bytes. A reverse
  // flow not in the table gets an entry that holds only this until its own
  // first segment begins it (made as for a segment without SYN, but never
  // by giving up an established flow: then nothing is recorded).
  void heard(const SentSegment& s, std::int64_t now_ns) noexcept;
  // What the receiver of flow `key` has said; known and sent_known are
  // false when nothing was heard from it (or its entry was given up).
  ReceiverView receiver_of(const FlowKey& key) const noexcept;

  // Where the table counts what it did to make room; by default, its own.
  void count_events_in(std::array<netfilter::Count, netfilter::kStreamEvents>& events) noexcept {
    events_ = &events;
  }
  std::uint64_t events(netfilter::StreamEvent e) const noexcept {
    return (*events_)[static_cast<std::size_t>(e)].get();
  }

  // Forgets every flow, tombstone and store; only while nobody judges.
  void clear() noexcept;

  std::size_t flows_in_use() const noexcept { return in_use_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t stores() const noexcept { return store_count_; }

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;
  // The two eviction lists: flows that never completed a handshake go first.
  static constexpr std::size_t kEmbryonic = 0;
  static constexpr std::size_t kEstablished = 1;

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
    std::uint32_t ts_recent = 0;  // newest timestamp the receiver took, when ts_known
    // The sender's acknowledgments as its receiver takes them: the newest
    // (the receiver's unacknowledged edge), the first, and the largest
    // window the sender offered, scaled.
    std::uint32_t ack_una = 0;
    std::uint32_t ack_first = 0;
    std::uint32_t max_window = 0;
    // False while the entry holds only what the receiver said (heard()):
    // the flow's own segments have not begun it yet.
    bool begun = false;
    bool syn_start = false;  // began with its SYN: first_seq never moves
    bool ts_known = false;
    bool ack_known = false;
    bool established = false;  // an acknowledgment of the other side's sequence followed
    bool fin_closed = false;   // a FIN at the next byte passed
    bool rst_closed = false;   // a reset at the next byte passed
    // Begun afresh at a SYN after it closed: takes no bytes until its
    // receiver answers that SYN with a SYN-ACK (on_syn()).
    bool reopened = false;
    std::int8_t window_shift = -2;  // what its SYN offered: -1 none, -2 no SYN seen
    std::uint8_t signature = 0;     // the signature kind the flow began with
    std::uint8_t list = kEmbryonic;
    std::array<AheadRun, kStreamAheadRuns> runs{};
    ReceiverView receiver;  // what the reverse flow's segments said
  };

  struct Tombstone {
    std::uint64_t tag = 0;  // 0: free
    std::uint32_t next_seq = 0;
    std::uint32_t made = 0;  // order of making, to replace the oldest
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

  // Receiver checks, in the order Linux makes them; each returns why the
  // receiver would discard the segment, or nothing.
  std::optional<StreamDrop> check_signature(const Flow* f, const TcpSegment& s) const noexcept;
  std::optional<StreamDrop> check_paws(const Flow& f, const TcpSegment& s) const noexcept;
  std::optional<StreamDrop> check_ack(const Flow* f, const TcpSegment& s) const noexcept;
  std::optional<StreamDrop> check_window(const Flow& f, const TcpSegment& s) const noexcept;

  // What a segment that passes changes in its flow besides its bytes: the
  // acknowledgment, window and timestamp the receiver takes, and the state.
  struct TsReach {
    std::uint32_t from;  // the lowest the receiver's window update edge may be
    std::uint32_t to;    // the highest
  };
  void take_control(std::uint32_t i, const TcpSegment& s, TsReach reach) noexcept;
  TsReach ts_reach(const Flow& f, const TcpSegment& s) const noexcept;

  // The segment kinds.
  void on_reset(std::uint32_t i, const TcpSegment& s, std::int64_t now_ns) noexcept;
  StreamOutcome on_syn(std::uint32_t i, const TcpSegment& s, std::int64_t now_ns) noexcept;
  void on_bare(std::uint32_t i, const TcpSegment& s, std::int64_t now_ns) noexcept;
  StreamOutcome on_data(std::uint32_t i, const TcpSegment& s, std::int64_t now_ns,
                        BlocksRef blocks) noexcept;

  // Reassembly of data: early bytes ahead of a hole, bytes at or before the
  // next expected one.
  StreamOutcome judge_ahead(std::uint32_t i, std::size_t from, const TcpSegment& s,
                            std::int64_t now_ns, BlocksRef blocks) noexcept;
  StreamOutcome judge_in_order(std::uint32_t i, std::span<const std::uint8_t> bytes,
                               const TcpSegment& s, std::int64_t now_ns, BlocksRef blocks) noexcept;

  // The table: lookup, making room, tombstones.
  std::uint32_t find(const FlowKey& key, std::size_t bucket) const noexcept;
  // A new flow for `key`, or kNone when only established flows could make
  // room and the segment is a SYN.
  std::uint32_t create(const FlowKey& key, std::int64_t now_ns, bool syn) noexcept;
  void give_up(std::uint32_t i, netfilter::StreamEvent why) noexcept;
  void remove(std::uint32_t i) noexcept;
  std::uint64_t tag_of(const FlowKey& key) const noexcept;
  Tombstone* tombstone_of(const FlowKey& key) noexcept;
  // Whether a data segment of `key` without a flow must fail closed.
  bool buried(const FlowKey& key) noexcept;
  void bury(const Flow& f) noexcept;
  void count(netfilter::StreamEvent e) noexcept { (*events_)[static_cast<std::size_t>(e)].add(); }

  // A FIN or reset at the next byte passed: the flow is closed.
  void close(Flow& f, bool by_reset) noexcept;
  void reset(Flow& f, std::uint32_t next_seq) noexcept;
  // Starts the flow afresh at a SYN (or at the first segment seen) and notes
  // what its first segment says about signatures, scaling and timestamps.
  void begin(Flow& f, const TcpSegment& s, bool syn) noexcept;
  void touch(std::uint32_t i, std::int64_t now_ns) noexcept;
  void establish(std::uint32_t i) noexcept;
  void link_lru(std::uint32_t i) noexcept;
  void unlink_lru(std::uint32_t i) noexcept;
  // A store for flow i's early bytes: a free one, else the one held longest
  // without progress once that is stale; none when the flow's source holds
  // its share already.
  bool take_store(std::uint32_t i, std::int64_t now_ns) noexcept;
  void release_store(Flow& f) noexcept;
  std::size_t bucket_of(const FlowKey& key) const noexcept;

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
  bool start_earlier(std::uint32_t i, std::uint32_t seq, std::int64_t now_ns) noexcept;
  // Early bytes at `from`: merges them with the runs kept and fills scratch_
  // with them joined to the early bytes around them (at most a window each
  // way), for a judgement like that of in-order bytes.
  std::optional<StreamDrop> plan_ahead(std::uint32_t i, std::size_t from,
                                       std::span<const std::uint8_t> bytes, std::int64_t now_ns,
                                       JoinedText& text, AheadPlan& plan) noexcept;
  void commit_ahead(std::uint32_t i, std::span<const std::uint8_t> bytes,
                    const AheadPlan& plan) noexcept;
  // Fills scratch_ with history + bytes + the early bytes they join, and
  // describes it; returns false when `bytes` disagree with kept early bytes.
  bool join(std::uint32_t i, std::span<const std::uint8_t> bytes, JoinedText& text,
            InOrderPlan& plan) noexcept;
  void commit(std::uint32_t i, const JoinedText& text, const InOrderPlan& plan, bool judged,
              std::int64_t now_ns) noexcept;

  std::size_t capacity_;
  std::size_t store_count_;
  std::size_t bucket_mask_;
  std::size_t tomb_mask_;
  std::uint64_t seed_;
  std::vector<Flow> flows_;
  std::vector<std::uint32_t> buckets_;
  std::vector<Tombstone> tombs_;
  std::vector<std::uint8_t> tomb_lost_;  // per set of four: one was replaced
  std::unique_ptr<std::uint8_t[]> history_;
  std::unique_ptr<std::uint8_t[]> stores_;
  std::vector<std::uint32_t> free_stores_;
  std::vector<std::uint32_t> store_owner_;       // flow holding each store, or kNone
  std::vector<std::int64_t> store_progress_ns_;  // when its flow last moved on
  std::vector<std::uint32_t> free_flows_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::array<std::uint32_t, 2> lru_head_{kNone, kNone};  // most recently used of each list
  std::array<std::uint32_t, 2> lru_tail_{kNone, kNone};  // least recently used
  std::uint64_t next_epoch_ = 1;
  std::uint32_t tombs_made_ = 0;
  std::size_t in_use_ = 0;
  std::array<netfilter::Count, netfilter::kStreamEvents> own_events_{};
  std::array<netfilter::Count, netfilter::kStreamEvents>* events_ = &own_events_;
};

}  // namespace stream
