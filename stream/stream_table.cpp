/*
 * Keeps a fixed number of TCP flows and builds, for a segment, the text it forms with the bytes
 * its flow already passed. An in-order segment goes through join() and then commit(), which moves
 * the newest bytes into the history and advances next_seq; one that lies ahead of a hole goes
 * through plan_ahead() and then commit_ahead(), which keeps it in a ring store until join()
 * reaches it. Planning and committing are separate so that a segment can be judged before its
 * bytes count as passed. Joined texts live in the one scratch_ buffer, so each must be used up
 * before the next is built.
 */
#include "stream/stream_table.h"

#include <bit>
#include <cstring>

namespace nfqueue {

namespace {

// Masking a sequence number gives its ring position only for a power of two. It also keeps
// positions continuous when sequence numbers wrap at 2^32.
static_assert(std::has_single_bit(kStreamAheadBytes));
constexpr std::size_t kRingMask = kStreamAheadBytes - 1;
// The largest payload one queued packet can carry (the copy range bounds it).
constexpr std::size_t kMaxSegmentBytes = 65536;

// Copies `n` bytes of a ring store starting at sequence number `seq`.
void copy_from_ring(std::uint8_t* dst, const std::uint8_t* ring, std::uint32_t seq,
                    std::size_t n) noexcept {
  const std::size_t at = seq & kRingMask;
  // A range that crosses the ring's end is split in two: 30 bytes starting 10 before the end are
  // 10 from there and 20 from the ring's start. n must not exceed kStreamAheadBytes, or the second
  // part runs past the start position again.
  const std::size_t first = std::min(n, kStreamAheadBytes - at);
  std::memcpy(dst, ring + at, first);
  std::memcpy(dst + first, ring, n - first);
}

void copy_to_ring(std::uint8_t* ring, std::uint32_t seq, const std::uint8_t* src,
                  std::size_t n) noexcept {
  const std::size_t at = seq & kRingMask;
  const std::size_t first = std::min(n, kStreamAheadBytes - at);
  std::memcpy(ring + at, src, first);
  std::memcpy(ring, src + first, n - first);
}

bool equal_to_ring(const std::uint8_t* ring, std::uint32_t seq, const std::uint8_t* b,
                   std::size_t n) noexcept {
  const std::size_t at = seq & kRingMask;
  const std::size_t first = std::min(n, kStreamAheadBytes - at);
  return std::memcmp(ring + at, b, first) == 0 && std::memcmp(ring, b + first, n - first) == 0;
}

// Copied rather than cast, so the address bytes need no alignment. The value depends on the host's
// byte order, which does no harm in a hash that stays in the process.
std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

const char* stream_drop_reason(StreamDrop why) noexcept {
  switch (why) {
    case StreamDrop::differs:
      return "its bytes differ from a copy already passed (dropped_stream_differs)";
    case StreamDrop::unkept:
      return "early bytes that cannot be kept ahead of a hole: too far ahead, too many runs "
             "or no store free (dropped_stream_unkept)";
    case StreamDrop::uncomparable:
      return "retransmitted bytes older than the flow's history and not acknowledged "
             "(dropped_stream_uncomparable)";
    case StreamDrop::before_start:
      return "bytes before the flow's first byte (dropped_stream_before_start)";
    case StreamDrop::window:
      return "it begins past the receiver's window (dropped_stream_window)";
    case StreamDrop::paws:
      return "its timestamp is older than the flow's (dropped_stream_paws)";
    case StreamDrop::signature:
      return "an MD5 or TCP-AO option the flow did not begin with, or none where it did "
             "(dropped_stream_signature)";
    case StreamDrop::checksum:
      return "a bad TCP checksum (dropped_stream_checksum)";
    case StreamDrop::no_ack:
      return "no ACK on a segment other than SYN or RST (dropped_stream_no_ack)";
    case StreamDrop::unsent_ack:
      return "it acknowledges bytes the other side has not sent (dropped_stream_unsent_ack)";
    case StreamDrop::mptcp_join:
      return "an MPTCP MP_JOIN SYN, MPTCP being kept off (dropped_stream_mptcp_join)";
  }
  return "no reason";
}

// Zero flows become one, so create() has a flow to evict. There are at least two buckets per flow,
// rounded up to a power of two for the mask: 1000 flows get 2048 buckets. capacity_ and
// bucket_mask_ must be declared before the members initialised from them. The buffers start
// uninitialised; history_bytes and the runs say which of their bytes hold data.
StreamTable::StreamTable(std::size_t flows)
    : capacity_(flows == 0 ? 1 : flows),
      bucket_mask_(std::bit_ceil(2 * capacity_) - 1),
      flows_(capacity_),
      buckets_(bucket_mask_ + 1, kNone),
      history_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ * kHistoryCapacity)),
      stores_(
          std::make_unique_for_overwrite<std::uint8_t[]>(kStreamAheadStores * kStreamAheadBytes)),
      scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(kHistoryCapacity + kMaxSegmentBytes +
                                                              kStreamAheadBytes)) {
  free_flows_.reserve(capacity_);
  // Pushed from the highest down, so that index 0 is handed out first. An index is in the list at
  // most once, so with the space reserved here the later push_back calls in noexcept methods do
  // not allocate.
  for (std::size_t i = capacity_; i-- > 0;) free_flows_.push_back(static_cast<std::uint32_t>(i));
  free_stores_.reserve(kStreamAheadStores);
  for (std::size_t s = kStreamAheadStores; s-- > 0;) {
    free_stores_.push_back(static_cast<std::uint32_t>(s));
  }
}

// Folds both 16-byte addresses in, 8 bytes at a time, over a start value made of the ports and
// family. The result must depend on the key alone, because remove() computes it again to find the
// flow's chain.
std::size_t StreamTable::bucket_of(const FlowKey& key) const noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ (std::uint64_t{key.src_port} << 24) ^
                    (std::uint64_t{key.dst_port} << 8) ^ key.family;
  for (const auto* part : {key.src.data(), key.dst.data()}) {
    for (std::size_t off = 0; off < 16; off += 8) {
      h = (h ^ load64(part + off)) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
  }
  h *= 0xc4ceb9fe1a85ec53ull;
  return static_cast<std::size_t>(h >> 29) & bucket_mask_;
}

std::uint32_t StreamTable::find(const FlowKey& key, std::size_t bucket) const noexcept {
  for (std::uint32_t i = buckets_[bucket]; i != kNone; i = flows_[i].bucket_next) {
    if (flows_[i].key == key) return i;
  }
  return kNone;
}

// The key must not be in the table yet, and `bucket` must be bucket_of(key). Sequence numbers,
// history and epoch are left as the slot's last flow had them, so begin() has to run before they
// are used.
std::uint32_t StreamTable::create(const FlowKey& key, std::size_t bucket,
                                  std::int64_t now_ns) noexcept {
  // A full table gives up its least recently used flow; that flow's next
  // segments start it afresh and are judged alone.
  if (free_flows_.empty()) remove(lru_tail_);
  const std::uint32_t i = free_flows_.back();
  free_flows_.pop_back();
  Flow& f = flows_[i];
  f.key = key;
  // Read only after the eviction above, since the evicted flow may have been the head of this same
  // chain.
  f.bucket_next = buckets_[bucket];
  buckets_[bucket] = i;
  f.lru_prev = f.lru_next = kNone;
  f.store = kNone;
  f.run_count = 0;
  ++in_use_;
  touch(i, now_ns);
  return i;
}

void StreamTable::remove(std::uint32_t i) noexcept {
  Flow& f = flows_[i];
  // Walks the links rather than the flows, so the chain's head and its middle are unlinked the
  // same way. The flow must be in its chain: the walk has no other end.
  std::uint32_t* link = &buckets_[bucket_of(f.key)];
  while (*link != i) link = &flows_[*link].bucket_next;
  *link = f.bucket_next;
  unlink_lru(i);
  release_store(f);
  free_flows_.push_back(i);
  --in_use_;
}

// Taking a new epoch makes notes recorded under the old one stale. The old history bytes stay in
// memory, but a history_bytes of 0 keeps them from being read.
void StreamTable::reset(Flow& f, std::uint32_t next_seq) noexcept {
  f.epoch = next_epoch_++;
  f.first_seq = next_seq;
  f.next_seq = next_seq;
  f.history_bytes = 0;
  f.stream_bytes = 0;
  release_store(f);
}

void StreamTable::begin(Flow& f, const TcpSegment& s, bool syn) noexcept {
  // A SYN takes up one sequence number itself: with seq 1000 the first payload byte is 1001.
  // Without a SYN the payload starts at seq.
  reset(f, syn ? s.seq + 1 : s.seq);
  f.syn_start = syn;
  f.isn = s.seq;
  // A connection signs its segments from its SYN on (RFC 2385 2, RFC 5925
  // 7.2); one picked up later is taken to have no key, as most have not.
  f.signature = syn ? s.signature : 0;
  // Three states: -1 when the flow was picked up without its SYN, otherwise 1 or 0 by what the SYN
  // carried.
  f.window_scale = syn ? (s.window_scale ? 1 : 0) : -1;
  // Cleared before take_timestamp(), so that a timestamp of an earlier connection in this slot
  // does not still count as known.
  f.ts_known = false;
  take_timestamp(f, s);
}

// May be called on a flow without a store. The runs go with the store, as they only describe bytes
// held in it.
void StreamTable::release_store(Flow& f) noexcept {
  if (f.store != kNone) free_stores_.push_back(f.store);
  f.store = kNone;
  f.run_count = 0;
}

// Also works on a flow that is not in the list: its links are kNone and it is neither head nor
// tail, so nothing changes. touch() relies on this for a flow just created.
void StreamTable::unlink_lru(std::uint32_t i) noexcept {
  Flow& f = flows_[i];
  if (f.lru_prev != kNone) {
    flows_[f.lru_prev].lru_next = f.lru_next;
  } else if (lru_head_ == i) {
    lru_head_ = f.lru_next;
  }
  if (f.lru_next != kNone) {
    flows_[f.lru_next].lru_prev = f.lru_prev;
  } else if (lru_tail_ == i) {
    lru_tail_ = f.lru_prev;
  }
  f.lru_prev = f.lru_next = kNone;
}

void StreamTable::touch(std::uint32_t i, std::int64_t now_ns) noexcept {
  flows_[i].last_seen_ns = now_ns;
  if (lru_head_ == i) return;
  unlink_lru(i);
  Flow& f = flows_[i];
  f.lru_next = lru_head_;
  if (lru_head_ != kNone) flows_[lru_head_].lru_prev = i;
  lru_head_ = i;
  // The list was empty, so its one flow is both the newest and the next to be evicted.
  if (lru_tail_ == kNone) lru_tail_ = i;
}

// Compares a retransmission with the history. All of `bytes` must lie before next_seq, so a
// segment that reaches past it has to be cut there first; otherwise the comparison would run off
// the end of the history.
StreamTable::OldBytes StreamTable::check_old(std::uint32_t i, std::uint32_t seq,
                                             std::span<const std::uint8_t> bytes,
                                             const ReceiverView& receiver) noexcept {
  const Flow& f = flows_[i];
  // bytes[k] is the byte `back - k` places before next_seq.
  const std::size_t back = f.next_seq - seq;
  // Only a flow seen from its SYN knows its true first byte. With first_seq 1001 and next_seq
  // 1101, a segment at 1000 is 101 back where only 100 bytes exist.
  if (f.syn_start && back > static_cast<std::uint32_t>(f.next_seq - f.first_seq)) {
    return OldBytes::before_start;
  }
  // Bytes the receiver has acknowledged it holds already and discards.
  std::size_t first = 0;
  if (receiver.known) {
    // The signed difference holds across sequence wrap. An acknowledgment before seq skips
    // nothing, and one past the segment's end is cut to its size.
    const auto acked = static_cast<std::int32_t>(receiver.ack - seq);
    if (acked > 0) first = std::min(bytes.size(), static_cast<std::size_t>(acked));
  }
  // Also the answer for an empty segment. Fully acknowledged bytes agree whatever they contain,
  // even when the history no longer holds them.
  if (first == bytes.size()) return OldBytes::agree;
  const std::size_t hb = f.history_bytes;
  // A copy the history no longer holds cannot be compared, and the receiver
  // may not have the first one: it would take this copy, unjudged.
  if (back - first > hb) return OldBytes::uncomparable;
  // The history's last byte is the one before next_seq. With 100 bytes kept, a 40-byte segment 40
  // back and 10 bytes acknowledged, 30 bytes are compared from history offset 70.
  return std::memcmp(history(i) + (hb - back + first), bytes.data() + first,
                     bytes.size() - first) == 0
             ? OldBytes::agree
             : OldBytes::differ;
}

// `from` counts from next_seq. Only the overlap with each run is compared, because ring bytes
// between runs are leftovers: bytes 100 to 300 against a run 250 to 400 compare 50 bytes, starting
// at bytes[150].
bool StreamTable::agrees_with_store(const Flow& f, std::size_t from,
                                    std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t to = from + bytes.size();
  for (std::uint32_t r = 0; r < f.run_count; ++r) {
    const std::size_t lo = std::max<std::size_t>(from, f.runs[r].from);
    const std::size_t hi = std::min<std::size_t>(to, f.runs[r].to);
    if (lo >= hi) continue;
    if (!equal_to_ring(store(f.store), static_cast<std::uint32_t>(f.next_seq + lo),
                       bytes.data() + (lo - from), hi - lo)) {
      return false;
    }
  }
  return true;
}

// Moves the start of a flow back to `seq` and turns what it has passed into an early run behind
// the new hole. With 100 bytes of history and seq 300 before next_seq, that run is 200 to 300. The
// history must still hold the flow's whole stream, since it is copied to the ring from first_seq
// on. On false the flow is unchanged.
bool StreamTable::start_earlier(std::uint32_t i, std::uint32_t seq) noexcept {
  Flow& f = flows_[i];
  const std::size_t shift = f.next_seq - seq;
  const std::size_t known = f.history_bytes;
  const std::size_t last = f.run_count > 0 ? f.runs[f.run_count - 1].to : 0;
  // The shift is tested first so that the subtraction cannot wrap. The furthest run must still fit
  // in the ring after moving, and the history needs a run of its own if it has bytes.
  if (shift > kStreamAheadBytes || kStreamAheadBytes - shift < last ||
      f.run_count + (known > 0) > kStreamAheadRuns) {
    return false;
  }
  if (f.store == kNone) {
    if (free_stores_.empty()) return false;
    f.store = free_stores_.back();
    free_stores_.pop_back();
  }
  // The early bytes keep their places in the ring, which is indexed by
  // sequence number; only their offsets from next_seq grow.
  copy_to_ring(store(f.store), f.first_seq, history(i), known);
  std::array<AheadRun, kStreamAheadRuns> runs{};
  std::uint32_t count = 0;
  if (known > 0) {
    runs[count++] = {static_cast<std::uint32_t>(shift - known), static_cast<std::uint32_t>(shift)};
  }
  for (std::uint32_t r = 0; r < f.run_count; ++r) {
    runs[count++] = {static_cast<std::uint32_t>(f.runs[r].from + shift),
                     static_cast<std::uint32_t>(f.runs[r].to + shift)};
  }
  f.runs = runs;
  f.run_count = count;
  // Stream positions now count from a different first byte, so notes under the old epoch would
  // point to the wrong place.
  f.epoch = next_epoch_++;
  f.first_seq = f.next_seq = seq;
  f.history_bytes = 0;
  f.stream_bytes = 0;
  if (count == 0) release_store(f);
  return true;
}

std::optional<StreamDrop> StreamTable::plan_ahead(std::uint32_t i, std::size_t from,
                                                  std::span<const std::uint8_t> bytes,
                                                  JoinedText& text, AheadPlan& plan) noexcept {
  Flow& f = flows_[i];
  // Early bytes that cannot be kept are not let through either: Linux would
  // hold them for the reader, unjudged against what fills the hole. The
  // sender sends them again once the hole is filled.
  if (from > kStreamAheadBytes || kStreamAheadBytes - from < bytes.size()) {
    return StreamDrop::unkept;
  }
  const std::size_t to = from + bytes.size();
  // The merged runs: those before, the new run grown by every run it
  // touches, those after.
  std::size_t count = 0;
  // The runs are sorted and disjoint, and ones that merely touch are merged. With runs 100 to 200
  // and 400 to 500, a new 200 to 300 gives 100 to 300 and 400 to 500.
  AheadRun grown{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)};
  bool placed = false;
  for (std::uint32_t r = 0; r < f.run_count; ++r) {
    const AheadRun run = f.runs[r];
    if (run.to < grown.from) {
      plan.runs[count++] = run;
    } else if (run.from > grown.to) {
      if (!placed) {
        // Only a segment that touches no run adds one, so a flow with its runs full still accepts
        // bytes that extend or bridge them.
        if (count == kStreamAheadRuns) return StreamDrop::unkept;
        plan.runs[count++] = grown;
        placed = true;
      }
      if (count == kStreamAheadRuns) return StreamDrop::unkept;
      plan.runs[count++] = run;
    } else {
      grown.from = std::min(grown.from, run.from);
      grown.to = std::max(grown.to, run.to);
    }
  }
  if (!placed) {
    if (count == kStreamAheadRuns) return StreamDrop::unkept;
    plan.runs[count++] = grown;
  }
  plan.count = static_cast<std::uint32_t>(count);
  plan.from = from;
  // Taken only after the runs are known to fit, so that a segment refused for them does not tie up
  // a store.
  if (f.store == kNone) {
    if (free_stores_.empty()) return StreamDrop::unkept;
    f.store = free_stores_.back();
    free_stores_.pop_back();
  } else if (!agrees_with_store(f, from, bytes)) {
    // Two copies of the same bytes that differ: the receiver keeps one of
    // them and the one it keeps is not ours to guess, so only the first
    // passes.
    return StreamDrop::differs;
  }
  // Early bytes next to other early bytes reach the reader together, so they
  // are judged together, with up to a window of the run on either side.
  // joined[0] is context only once the run reaches further back than that.
  std::size_t context_from = grown.from;
  text.start_offset = 0;
  if (from - grown.from > kStreamWindowBytes) {
    // This stays inside the run only while kHistoryCapacity is at most one more than
    // kStreamWindowBytes.
    context_from = from - kHistoryCapacity;
    text.start_offset = 1;
  }
  const std::size_t tail_to = std::min<std::size_t>(grown.to, to + kStreamWindowBytes);
  const std::size_t before = from - context_from;
  const std::size_t after = tail_to - to;
  // With no neighbours the joined text would be the payload itself, which has already been judged
  // alone. The text is then not filled in, so plan.judged must be checked before it is read.
  plan.judged = before > 0 || after > 0;
  if (!plan.judged) return std::nullopt;
  std::uint8_t* out = scratch_.get();
  // The run is contiguous, so what lies on either side of the segment up to these limits comes
  // from stored runs and not from gaps in the ring.
  copy_from_ring(out, store(f.store), static_cast<std::uint32_t>(f.next_seq + context_from),
                 before);
  std::memcpy(out + before, bytes.data(), bytes.size());
  copy_from_ring(out + before + bytes.size(), store(f.store),
                 static_cast<std::uint32_t>(f.next_seq + to), after);
  text.joined = {out, before + bytes.size() + after};
  text.history_bytes = before;
  // With bytes after it, a match starting inside the segment may now reach further, so every start
  // is tried. With bytes only before it, starts in the segment were covered when it was judged
  // alone.
  text.start_limit = after > 0 ? text.joined.size() : before;
  text.flow = i;
  // A hole separates this text from the flow's stream, so it gets neither the flow's epoch nor a
  // stream position, unlike the text from join().
  text.epoch = 0;
  text.stream_at = 0;
  return std::nullopt;
}

// Must follow the plan_ahead() that made the plan, with the same bytes and the flow unchanged
// between. Where the segment overlaps a run it rewrites equal bytes, as the plan has compared
// them.
void StreamTable::commit_ahead(std::uint32_t i, std::span<const std::uint8_t> bytes,
                               const AheadPlan& plan) noexcept {
  Flow& f = flows_[i];
  copy_to_ring(store(f.store), static_cast<std::uint32_t>(f.next_seq + plan.from), bytes.data(),
               bytes.size());
  f.runs = plan.runs;
  f.run_count = plan.count;
}

// `bytes` must begin at next_seq. False means a segment too large for the scratch buffer or one
// that differs from early bytes already kept; the flow itself is not changed here.
bool StreamTable::join(std::uint32_t i, std::span<const std::uint8_t> bytes, JoinedText& text,
                       InOrderPlan& plan) noexcept {
  Flow& f = flows_[i];
  if (bytes.size() > kMaxSegmentBytes) return false;
  if (f.run_count > 0 && !agrees_with_store(f, 0, bytes)) return false;
  std::size_t covered = bytes.size();
  // Takes in each early run the segment now reaches, which may in turn reach the next. A 100-byte
  // segment with runs 100 to 150 and 200 to 250 covers 150; the second run still waits behind a
  // hole.
  for (std::uint32_t r = 0; r < f.run_count && f.runs[r].from <= covered; ++r) {
    covered = std::max<std::size_t>(covered, f.runs[r].to);
  }
  const std::size_t hb = f.history_bytes;
  std::uint8_t* out = scratch_.get();
  std::memcpy(out, history(i), hb);
  std::memcpy(out + hb, bytes.data(), bytes.size());
  if (covered > bytes.size()) {
    copy_from_ring(out + hb + bytes.size(), store(f.store),
                   static_cast<std::uint32_t>(f.next_seq + bytes.size()), covered - bytes.size());
  }
  plan.new_bytes = covered;
  text.joined = {out, hb + covered};
  text.history_bytes = hb;
  // While the history holds the whole stream, joined[0] is its real first byte and a match may
  // begin there. After that it is only context.
  text.start_offset = f.stream_bytes > hb ? 1 : 0;
  // Early bytes were judged alone, each segment apart: every start in them
  // is tried again. Without them the payload alone has covered its own.
  text.start_limit = covered > bytes.size() ? text.joined.size() : hb;
  text.flow = i;
  text.epoch = f.epoch;
  // The stream position of joined[0], which is 0 until bytes have left the history.
  text.stream_at = f.stream_bytes - hb;
  return true;
}

// Reads the joined text from scratch_, so no other join() or plan_ahead() may come between join()
// and this call.
void StreamTable::commit(std::uint32_t i, const JoinedText& text, const InOrderPlan& plan,
                         bool judged) noexcept {
  Flow& f = flows_[i];
  // These bytes enter the history without a search, so earlier notes on where a match could begin
  // do not cover them.
  if (!judged) f.epoch = next_epoch_++;
  const std::size_t keep = std::min(kHistoryCapacity, text.joined.size());
  std::memcpy(history(i), text.joined.data() + (text.joined.size() - keep), keep);
  f.history_bytes = static_cast<std::uint32_t>(keep);
  f.stream_bytes += plan.new_bytes;
  f.next_seq += static_cast<std::uint32_t>(plan.new_bytes);
  if (f.run_count == 0) return;
  std::uint32_t kept = 0;
  for (std::uint32_t r = 0; r < f.run_count; ++r) {
    // The same test as in join(), so the runs dropped here are those whose bytes are already in
    // the joined text.
    if (f.runs[r].from <= plan.new_bytes) continue;  // joined and consumed
    // With 150 new bytes a run 200 to 250 becomes 50 to 100. Its bytes stay where they are in the
    // ring, since next_seq has grown by the same 150.
    f.runs[kept].from = static_cast<std::uint32_t>(f.runs[r].from - plan.new_bytes);
    f.runs[kept].to = static_cast<std::uint32_t>(f.runs[r].to - plan.new_bytes);
    ++kept;
  }
  f.run_count = kept;
  if (kept == 0) release_store(f);
}

}  // namespace nfqueue
