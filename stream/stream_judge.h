// stream_judge.h
// The queue thread's judgement in stream mode: each packet is judged alone as in
// per-packet mode, and a TCP segment that passes is then judged joined with
// its flow (stream_table.h) against the blacklist of the queue's direction.
// One per queue thread, which alone touches it.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "packet/packet_view.h"
#include "rules/rule_table.h"
#include "stream/stream_table.h"
#include "verdict/judge.h"

namespace stream {

// The flow key, sequence and acknowledgment numbers, window, flags, payload
// and the options that matter of a packet's TCP layer, or false when it has
// none that is whole (a header shorter than 20 bytes). Options are read as
// Linux reads them: up to the first that does not fit. The key's path sums
// up every layer in front of the innermost IP header.
bool tcp_segment_of(packet::PacketView& p, TcpSegment& out) noexcept;

// Whether the TCP checksum of `p` (which has a whole TCP layer) is right.
bool tcp_checksum_ok(packet::PacketView& p) noexcept;

// One part of the process's flows: a flow table and the partial-match notes
// of its flows, under one lock.
struct StreamShard {
  struct NotesTaken {
    std::uint64_t epoch = 0;   // the flow's epoch the notes were taken under
    std::uint64_t layout = 0;  // `layout` of the shard then
  };
  // Under a table with more rules than dense notes are kept for: a few
  // notes per flow, each for the rule it names (kNoRule: a free slot).
  static constexpr std::uint32_t kNoRule = UINT32_MAX;
  static constexpr std::size_t kMostSparseNotes = 32;
  // Trivial, so that the notes' memory is left untouched until a flow uses
  // it (a free slot is written as kFreeSparseNote before any read).
  struct SparseNote {
    std::uint32_t rule;
    std::uint64_t at;  // a position in the flow's stream
  };
  static constexpr SparseNote kFreeSparseNote{kNoRule, 0};
  // Most sparse notes per flow when dense notes are kept for `noted_rules`
  // rules: as many as the same memory holds.
  static constexpr std::size_t sparse_notes_for(std::size_t noted_rules) noexcept {
    return std::min(kMostSparseNotes, noted_rules * sizeof(std::uint64_t) / sizeof(SparseNote));
  }
  // Both kinds of notes are allocated here, for every flow, and never
  // zeroed: a flow's notes are read only under the `notes_taken` mark its own
  // writes set, so the pages are first touched by the flows that use them,
  // never all at once on the packet path when a new table arrives.
  StreamShard(std::size_t flow_count, std::size_t stores, std::size_t noted_rules)
      : flows(flow_count, stores),
        notes_taken(flow_count),
        dense_notes(new std::uint64_t[flow_count * noted_rules]),
        sparse_per_flow_most(sparse_notes_for(noted_rules)),
        sparse(new SparseNote[flow_count * sparse_notes_for(noted_rules)]) {}

  common::Mutex lock;
  StreamTable flows GUARDED_BY(lock);
  // The partial-match notes: per flow and PCRE2 rule, where in the flow's
  // stream a match could still begin, laid out for the blacklist of the
  // flow's direction (`rules[is_input]` rules) of the table whose serial() is
  // `table_serial`. Both directions of a connection share the shard, each
  // with its own list: a flow's notes only ever index its own direction's.
  // A flow's notes hold only while its mark here names its epoch and the
  // shard's `layout`.
  std::vector<NotesTaken> notes_taken GUARDED_BY(lock);
  // flows x rules, for up to noted_rules rules
  std::unique_ptr<std::uint64_t[]> dense_notes GUARDED_BY(lock);
  std::size_t sparse_per_flow GUARDED_BY(lock) = 0;  // 0: no notes for a table that long
  std::size_t sparse_per_flow_most GUARDED_BY(lock) = 0;
  std::unique_ptr<SparseNote[]> sparse GUARDED_BY(lock);  // flows x sparse_per_flow
  std::uint64_t table_serial GUARDED_BY(lock) = 0;
  std::size_t rules[2] GUARDED_BY(lock) = {0, 0};  // [is_input]
  std::uint64_t layout GUARDED_BY(lock) = 0;
};

// The flows of every queue thread of the process, cut by connection into
// shards: both directions of a connection are in one shard, so a flow's
// segments find its state, and what its receiver said back, whichever queue
// thread they reach (a queue pair's one thread, or two with
// --queue-cpu-fanout). A thread locks only the shard of the segment's
// connection, for the one segment; as long as a connection stays on one
// thread and the shards outnumber the threads, the lock is seldom contended.
// Made before the queue threads start; never freed.
class StreamShards {
 public:
  // `shards` parts, each with `limits` (stream_limits() of its share).
  StreamShards(std::size_t shards, const StreamLimits& limits);

  // The same shard for a flow and its reverse.
  StreamShard& shard_of(const FlowKey& key) noexcept;
  std::size_t noted_rules() const noexcept { return noted_rules_; }
  std::size_t size() const noexcept { return shards_.size(); }
  StreamShard& operator[](std::size_t i) noexcept { return *shards_[i]; }

 private:
  std::uint64_t seed_;
  std::size_t noted_rules_;
  std::vector<std::unique_ptr<StreamShard>> shards_;
};

// The process's shards for `queue_threads` queue threads with `memory_mib`
// each (0: kStreamMemoryMiB): four shards per thread, each with a quarter of
// a thread's budget. Made on the first call (on the main thread, before the
// queue threads start); later calls return the same.
StreamShards& shared_stream_shards(std::size_t queue_threads, std::size_t memory_mib);

// The queue thread's judgement of a packet in stream mode. Besides the flows
// (in their shards), it keeps where a partial match may still begin, so
// that the next segment's search starts there rather than a whole window
// back. The notes grow on the first packet judged under a table with more
// rules than they hold, and at no other time. One per queue thread.
class StreamJudge {
 public:
  // A judge of the process's shards, with this thread's counts of what the
  // tables did to make room.
  explicit StreamJudge(StreamShards& shards,
                       std::array<netfilter::Count, netfilter::kStreamEvents>* events = nullptr)
      : shards_(shards), events_(events) {}
  // A judge with flows of its own, in one shard: the flows, stores and notes
  // a memory budget holds (stream_limits()), or a number of flows.
  explicit StreamJudge(const StreamLimits& limits = stream_limits(kStreamMemoryMiB << 20))
      : own_(std::make_unique<StreamShards>(1, limits)), shards_(*own_) {}
  explicit StreamJudge(std::size_t flows)
      : StreamJudge(StreamLimits{flows, 16, kStreamNotedRules}) {}

  // As judge(), and for a TCP segment that passes alone, its flow decides: a
  // block there names the blacklist rule that matched across. Writes
  // nothing. `verify_checksum`: the kernel has not verified the TCP
  // checksum. Every TCP segment whose reverse flow is followed also records
  // there what its sender has said (StreamTable::heard), and a SYN leaves
  // without its payload and with MPTCP turned off (Decision::rewrite). A
  // segment stream mode drops carries its StreamDrop.
  verdict::Judgement judge(packet::PacketView& p, const rules::RuleTable* table, bool is_input,
                           std::int64_t now_ns, bool verify_checksum = false);

  StreamShards& shards() noexcept { return shards_; }
  // Forgets every flow of its shards; only while nobody judges in them.
  void clear() noexcept;

 private:
  // Takes a SYN's payload and MPTCP option out, in place; false for a SYN
  // that would join an MPTCP connection.
  static bool strip_syn(packet::PacketView& p, TcpSegment& s, std::int8_t& window_shift,
                        bool& rewritten) noexcept;
  // Whether a blacklist rule of `table` matches across the joined text; the
  // partial-match notes of its flow (in `shard`, locked) say where the search
  // may begin, and are kept for the next segment when none matches.
  bool blocks_across(StreamShard& shard, const JoinedText& t, const rules::RuleTable& table,
                     bool is_input, const rules::Rule*& blocked_by) REQUIRES(shard.lock);
  // Lays the shard's notes out for `table` (the blacklists of both
  // directions).
  void take_table(StreamShard& shard, const rules::RuleTable& table) REQUIRES(shard.lock);
  class SparseNotes;

  std::unique_ptr<StreamShards> own_;
  StreamShards& shards_;
  std::array<netfilter::Count, netfilter::kStreamEvents>* events_ = nullptr;
  std::vector<std::size_t> scratch_;  // one segment's notes, as offsets into its joined text
  std::vector<StreamShard::SparseNote> pending_;  // one segment's new sparse notes
};

}  // namespace stream
