#include "stream/stream_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <utility>

#include "stream/hash.h"

namespace stream {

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

// Sequence number order (RFC 9293 3.4): whether a comes after b.
constexpr bool after(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) > 0;
}
constexpr bool before(std::uint32_t a, std::uint32_t b) noexcept { return after(b, a); }

std::uint64_t hash_key(const FlowKey& key, std::uint64_t seed) noexcept {
  // The ports in a round of their own: XORed into the same word as an
  // address, a port and an address byte that differ together cancel out.
  std::uint64_t h = hash_mix(seed ^ key.family,
                             std::uint64_t{key.src_port} << 32 | std::uint64_t{key.dst_port} << 48);
  h = hash_bytes(hash_bytes(h, key.src), key.dst);
  h = (h ^ key.path) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

constexpr StreamOutcome kPassed{};
constexpr StreamOutcome drop(StreamDrop why) noexcept { return {StreamVerdict::drop, why}; }

}  // namespace

const char* stream_drop_reason(StreamDrop why) noexcept {
  const auto at = static_cast<std::size_t>(why);
  return at < netfilter::kStreamDropCauses ? netfilter::kStreamDrops[at].reason : "no reason";
}

std::size_t StreamTable::flow_bytes() noexcept {
  // Buckets: up to four per flow (the next power of two above twice the
  // flows); notes' validity: 16 bytes (stream_judge.h).
  return sizeof(Flow) + kHistoryCapacity + 4 * sizeof(std::uint32_t) +
         kStreamTombstonesPerFlow * (sizeof(Tombstone) + 1) + 16;
}

StreamLimits stream_limits(std::size_t bytes) noexcept {
  StreamLimits l;
  l.stores = std::max(kStreamMinStores, bytes / kStreamStoreShareOfBudget / kStreamAheadBytes);
  const std::size_t notes = bytes / kStreamNotesShareOfBudget;
  // The scratch text of one segment: a window, a segment and a store.
  const std::size_t fixed = l.stores * kStreamAheadBytes + notes + 2 * kStreamAheadBytes;
  l.flows =
      std::max<std::size_t>(16, bytes > fixed ? (bytes - fixed) / StreamTable::flow_bytes() : 0);
  l.noted_rules = std::min(kStreamNotedRules, notes / (l.flows * sizeof(std::uint64_t)));
  return l;
}

StreamTable::StreamTable(std::size_t flows, std::size_t stores)
    : capacity_(flows == 0 ? 1 : flows),
      store_count_(stores == 0 ? 1 : stores),
      bucket_mask_(std::bit_ceil(2 * capacity_) - 1),
      tomb_mask_(std::bit_ceil(kStreamTombstonesPerFlow * capacity_) - 1),
      seed_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32),
      flows_(capacity_),
      buckets_(bucket_mask_ + 1, kNone),
      tombs_(tomb_mask_ + 1),
      tomb_lost_((tomb_mask_ + 1) / 4),
      history_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ * kHistoryCapacity)),
      stores_(std::make_unique_for_overwrite<std::uint8_t[]>(store_count_ * kStreamAheadBytes)),
      store_owner_(store_count_, kNone),
      store_progress_ns_(store_count_, 0),
      scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(kHistoryCapacity + kMaxSegmentBytes +
                                                              kStreamAheadBytes)) {
  free_flows_.reserve(capacity_);
  for (std::size_t i = capacity_; i-- > 0;) free_flows_.push_back(static_cast<std::uint32_t>(i));
  free_stores_.reserve(store_count_);
  for (std::size_t s = store_count_; s-- > 0;) {
    free_stores_.push_back(static_cast<std::uint32_t>(s));
  }
}

// The judgement, step by step as Linux's receiver takes a segment
// (tcp_validate_incoming, then tcp_ack, then the data): each check returns
// the reason the receiver would discard the segment; a segment it would
// take then changes its flow.
StreamOutcome StreamTable::judge(const TcpSegment& s, std::int64_t now_ns, BlocksRef blocks) {
  std::uint32_t i = find(s.key, bucket_of(s.key));
  // An entry that holds only what the receiver said is no flow yet: its
  // first segment makes it one (create() keeps what was heard).
  if (i != kNone && !flows_[i].begun) i = kNone;
  const Flow* f = i == kNone ? nullptr : &flows_[i];
  // 1. A signature option the connection has no key for, or none where it has.
  if (const auto why = check_signature(f, s)) return drop(*why);
  // 2. PAWS.
  if (f != nullptr) {
    if (const auto why = check_paws(*f, s)) return drop(*why);
  }
  // 3. A reset acts at the next byte only, whatever it acknowledges.
  if ((s.flags & packet::kTcpRst) != 0) {
    on_reset(i, s, now_ns);
    return kPassed;
  }
  // 4. Acknowledgments of what was never sent, or too old.
  if (const auto why = check_ack(f, s)) return drop(*why);
  // 5. A SYN starts a flow, is sent again, or is inside a connection.
  if ((s.flags & packet::kTcpSyn) != 0) return on_syn(i, s, now_ns);
  // 5b. A flow begun afresh after it closed takes bytes once its receiver
  // has answered its SYN, as a new connection, with a SYN-ACK.
  if (f != nullptr && f->reopened) {
    if (s.receiver.newest_syn_acks && s.receiver.syn_ack == f->isn + 1) {
      flows_[i].reopened = false;
    } else if (!s.payload.empty()) {
      return drop(StreamDrop::syn_in_flow);
    }
  }
  // 6. Acknowledgments, window updates and FINs without data.
  if (s.payload.empty()) {
    on_bare(i, s, now_ns);
    return kPassed;
  }
  // 7. Data.
  return on_data(i, s, now_ns, blocks);
}

std::optional<StreamDrop> StreamTable::check_signature(const Flow* f,
                                                       const TcpSegment& s) const noexcept {
  // RFC 2385 / RFC 5925: Linux drops a segment that carries a signature its
  // socket has no key for, and one without where it has a key. A flow picked
  // up without its SYN is taken to have no key (begin()).
  if (f != nullptr) {
    if (s.signature != f->signature) return StreamDrop::signature;
  } else if ((s.flags & packet::kTcpSyn) == 0 && s.signature != 0) {
    return StreamDrop::signature;
  }
  return std::nullopt;
}

std::optional<StreamDrop> StreamTable::check_paws(const Flow& f,
                                                  const TcpSegment& s) const noexcept {
  // RFC 7323 5.3 as Linux applies it (tcp_paws_discard): a timestamp more
  // than 1 behind the newest taken fails, except on a reset; a pure
  // acknowledgment out of order is let be (tcp_disordered_ack), and the
  // flow lets every pure acknowledgment be, as it changes no bytes. Ours is
  // never older than the receiver's (take_control()), so this is never
  // laxer than Linux.
  if (!s.has_timestamp || !f.ts_known || (s.flags & packet::kTcpRst) != 0) return std::nullopt;
  if (s.payload.empty() && (s.flags & (packet::kTcpFin | packet::kTcpSyn)) == 0) {
    return std::nullopt;
  }
  if (static_cast<std::int32_t>(f.ts_recent - s.ts_value) > 1) return StreamDrop::paws;
  return std::nullopt;
}

std::optional<StreamDrop> StreamTable::check_ack(const Flow* f,
                                                 const TcpSegment& s) const noexcept {
  if ((s.flags & packet::kTcpAck) == 0) return std::nullopt;
  // tcp_ack(): an acknowledgment of bytes the other side has not sent
  // discards the segment, data and all.
  if (s.receiver.sent_known && after(s.ack, s.receiver.sent_end)) return StreamDrop::unsent_ack;
  // RFC 5961 5.2 as tcp_ack() applies it: one further back than the
  // receiver's unacknowledged edge minus the largest window the sender
  // offered (and than the bytes acknowledged so far, when the flow was seen
  // from its start) discards the segment too.
  if (f == nullptr || !f->ack_known || (s.flags & packet::kTcpSyn) != 0) return std::nullopt;
  std::uint32_t reach = f->max_window;
  if (f->syn_start) reach = std::min(reach, f->ack_una - f->ack_first);
  if (before(s.ack, f->ack_una - reach)) return StreamDrop::old_ack;
  return std::nullopt;
}

std::optional<StreamDrop> StreamTable::check_window(const Flow& f,
                                                    const TcpSegment& s) const noexcept {
  if (!s.receiver.known) return std::nullopt;
  // Linux takes no data that begins at or past the right edge of the
  // window it advertised (RFC 9293 3.10.7.4); an edge it advertised later
  // is never further left, so this one is safe to hold the sender to.
  const int shift = s.receiver.shift == -1  ? 0
                    : s.receiver.shift >= 0 ? (f.window_shift == -1 ? 0 : s.receiver.shift)
                    : f.window_shift == -1  ? 0
                                            : 14;
  const auto edge =
      static_cast<std::uint32_t>(s.receiver.ack + (std::uint64_t{s.receiver.window} << shift));
  if (!before(s.seq, edge)) return StreamDrop::window;
  return std::nullopt;
}

StreamTable::TsReach StreamTable::ts_reach(const Flow& f, const TcpSegment& s) const noexcept {
  // Linux takes a timestamp from a segment that spans the edge where it last
  // told the sender its window (rcv_wup: seq <= rcv_wup <= end_seq, the
  // latter from tcp_sequence()). That edge lies between the last
  // acknowledgment heard from it and the next expected byte: a segment that
  // spans any point of that range may have been taken, and is taken here, so
  // that the timestamp held here is never older than the receiver's and PAWS
  // here never laxer.
  return {s.receiver.known ? s.receiver.ack : f.first_seq, f.next_seq};
}

void StreamTable::take_control(std::uint32_t i, const TcpSegment& s, TsReach reach) noexcept {
  Flow& f = flows_[i];
  const bool has_ack = (s.flags & packet::kTcpAck) != 0;
  // tcp_replace_ts_recent(), from tcp_ack(): the timestamp of a segment
  // that spans the window update edge (ts_reach()) and is not older than
  // the newest taken becomes the newest: pure acknowledgments included.
  const auto end_seq = static_cast<std::uint32_t>(s.seq + s.payload.size());
  if (s.has_timestamp && !after(s.seq, reach.to) && !before(end_seq, reach.from) &&
      (!f.ts_known || static_cast<std::int32_t>(s.ts_value - f.ts_recent) >= 0)) {
    f.ts_recent = s.ts_value;
    f.ts_known = true;
  }
  if (!has_ack) return;
  if (!f.ack_known) {
    f.ack_first = f.ack_una = s.ack;
    f.ack_known = true;
  } else if (after(s.ack, f.ack_una)) {
    f.ack_una = s.ack;
  }
  // The window the sender offers, scaled as its receiver scales it (a SYN's
  // is not; a scale not seen is taken as the largest).
  int shift = 0;
  if ((s.flags & packet::kTcpSyn) == 0 && f.window_shift != -1 && s.receiver.shift != -1) {
    shift = f.window_shift >= 0 ? f.window_shift : 14;
  }
  f.max_window = std::max(f.max_window, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                            std::uint64_t{s.window} << shift, 0x7fffffff)));
  // Established once it acknowledges everything the other side has sent:
  // proof of a handshake that a blind sender cannot give.
  if ((s.flags & packet::kTcpSyn) == 0 && s.receiver.sent_known && s.ack == s.receiver.sent_end) {
    establish(i);
  }
}

void StreamTable::on_reset(std::uint32_t i, const TcpSegment& s, std::int64_t now_ns) noexcept {
  if (i == kNone) return;
  Flow& f = flows_[i];
  // RFC 5961 3.2: Linux acts on a reset only at exactly the next expected
  // sequence number (past a FIN taken) and discards any other, data and all.
  // The one it acts on closes the connection; the flow keeps its history, so
  // that data after a reset the host threw away is still judged joined.
  if (s.seq == f.next_seq + (f.fin_closed ? 1 : 0)) close(f, true);
  touch(i, now_ns);
}

StreamOutcome StreamTable::on_syn(std::uint32_t i, const TcpSegment& s,
                                  std::int64_t now_ns) noexcept {
  if (i == kNone) {
    // On a 4-tuple given up, only a SYN beyond the old sequence space is a
    // new connection (as after a FIN, below): one within it may be the
    // old connection's, whose bytes are then before this flow's start. Once
    // one is taken, whatever was given up on the 4-tuple is over.
    if (Tombstone* t = tombstone_of(s.key)) {
      if (!after(s.seq, t->next_seq + 1)) return drop(StreamDrop::syn_in_flow);
      t->tag = 0;
    }
    const std::uint32_t n = create(s.key, now_ns, true);
    if (n != kNone) begin(flows_[n], s, true);
    return kPassed;
  }
  Flow& f = flows_[i];
  const auto restart = [&] {
    unlink_lru(i);
    begin(f, s, true);
    touch(i, now_ns);
    return kPassed;
  };
  if (!f.established) {
    // A retransmitted SYN changes nothing. A flow without bytes starts
    // afresh at a new SYN (a connection attempted again from the same port,
    // or one Linux resets in SYN-RECV: either way the old one is gone).
    if (f.syn_start && s.seq == f.isn) {
      touch(i, now_ns);
      return kPassed;
    }
    if (f.stream_bytes == 0 && f.run_count == 0) return restart();
    return drop(StreamDrop::syn_in_flow);
  }
  // Past the handshake Linux answers a SYN with a challenge ACK (RFC 5961 4)
  // and keeps the connection; once it is closed, a SYN beyond the old
  // sequence space, or with a newer timestamp, opens a new one
  // (tcp_timewait_state_process()), and after a reset any SYN does. The new
  // connection's first bytes are still judged joined with the old one's
  // last: if the host threw the FIN or reset away after all, it goes on
  // reading the old stream, and nothing is split.
  const bool newer_ts =
      s.has_timestamp && f.ts_known && static_cast<std::int32_t>(s.ts_value - f.ts_recent) > 0;
  if (f.rst_closed || (f.fin_closed && (after(s.seq, f.next_seq + 1) || newer_ts))) {
    // A host that threw the FIN or reset away still holds the old
    // connection and ignores the SYN, whose number may then name any byte
    // of the old stream: bytes sent from there would be judged after the
    // kept history here, and trimmed by the host down to what follows the
    // old stream's end. The new connection's bytes therefore wait until the
    // host shows that it took the SYN as a new connection: with a SYN-ACK
    // of this SYN, or, for a SYN-ACK, by the SYN of its own this one
    // answers.
    const bool answers = (s.flags & packet::kTcpAck) != 0;
    if (answers &&
        !(f.receiver.newest_syn && !f.receiver.newest_syn_acks && s.ack == f.receiver.sent_end)) {
      return drop(StreamDrop::syn_in_flow);
    }
    const std::uint32_t kept = f.history_bytes;
    restart();
    f.history_bytes = kept;
    f.stream_bytes = kept + 1;  // joined[0] is context only: ^ cannot match there
    f.reopened = !answers;
    f.receiver.newest_syn = f.receiver.newest_syn_acks = false;
    return kPassed;
  }
  return drop(StreamDrop::syn_in_flow);
}

void StreamTable::close(Flow& f, bool by_reset) noexcept {
  (by_reset ? f.rst_closed : f.fin_closed) = true;
  // A SYN the receiver sent before the close opens no new connection
  // (on_syn()).
  f.receiver.newest_syn = f.receiver.newest_syn_acks = false;
}

void StreamTable::on_bare(std::uint32_t i, const TcpSegment& s, std::int64_t now_ns) noexcept {
  if (i == kNone) return;
  Flow& f = flows_[i];
  const TsReach edge = ts_reach(f, s);
  take_control(i, s, edge);
  // A FIN changes the flow's state, never its history.
  if ((s.flags & packet::kTcpFin) != 0 && s.seq == f.next_seq) close(f, false);
  touch(i, now_ns);
}

StreamOutcome StreamTable::on_data(std::uint32_t i, const TcpSegment& s, std::int64_t now_ns,
                                   BlocksRef blocks) noexcept {
  if (i == kNone) {
    // Picking up in the middle is for flows never seen: a flow given up
    // took its history with it, and its next bytes cannot be judged joined.
    if (buried(s.key)) return drop(StreamDrop::tombstone);
    i = create(s.key, now_ns, false);
    begin(flows_[i], s, false);
  }
  Flow& f = flows_[i];
  if (const auto why = check_window(f, s)) return drop(*why);
  touch(i, now_ns);

  const auto ahead = static_cast<std::int32_t>(s.seq - f.next_seq);
  if (ahead > 0) return judge_ahead(i, static_cast<std::size_t>(ahead), s, now_ns, blocks);
  std::span<const std::uint8_t> bytes = s.payload;
  if (ahead < 0 && !f.syn_start && after(f.first_seq, s.seq) && f.stream_bytes == f.history_bytes) {
    // Bytes before the first ones seen of a flow picked up without its SYN:
    // perhaps the filler of a hole that its first segment was ahead of.
    // While every byte passed so far is still at hand, the flow is taken to
    // begin here instead.
    if (!start_earlier(i, s.seq, now_ns)) return drop(StreamDrop::unkept);
  } else if (ahead < 0) {
    const std::size_t old =
        std::min(bytes.size(), static_cast<std::size_t>(-static_cast<std::int64_t>(ahead)));
    switch (check_old(i, s.seq, bytes.first(old), s.receiver)) {
      case OldBytes::agree:
        break;
      case OldBytes::differ:
        return drop(StreamDrop::differs);
      case OldBytes::uncomparable:
        // Lost on the way to a remote reader: passing the copy again keeps
        // the connection going.
        if (s.local_sender) break;
        return drop(StreamDrop::uncomparable);
      case OldBytes::before_start:
        return drop(StreamDrop::before_start);
    }
    if (old == bytes.size()) {
      take_control(i, s, ts_reach(f, s));
      if ((s.flags & packet::kTcpFin) != 0 && s.seq + bytes.size() == f.next_seq) {
        close(f, false);
      }
      return kPassed;
    }
    bytes = bytes.subspan(old);
  }
  return judge_in_order(i, bytes, s, now_ns, blocks);
}

StreamOutcome StreamTable::judge_ahead(std::uint32_t i, std::size_t from, const TcpSegment& s,
                                       std::int64_t now_ns, BlocksRef blocks) noexcept {
  JoinedText text;
  AheadPlan plan;
  if (const auto why = plan_ahead(i, from, s.payload, now_ns, text, plan)) return drop(*why);
  Flow& f = flows_[i];
  if (plan.judged && blocks(text)) {
    if (f.run_count == 0) release_store(f);
    return {StreamVerdict::block};
  }
  commit_ahead(i, s.payload, plan);
  take_control(i, s, ts_reach(f, s));
  return kPassed;
}

StreamOutcome StreamTable::judge_in_order(std::uint32_t i, std::span<const std::uint8_t> bytes,
                                          const TcpSegment& s, std::int64_t now_ns,
                                          BlocksRef blocks) noexcept {
  Flow& f = flows_[i];
  const TsReach edge = ts_reach(f, s);
  JoinedText text;
  InOrderPlan plan;
  if (!join(i, bytes, text, plan)) {
    return drop(bytes.size() > kMaxSegmentBytes ? StreamDrop::unkept : StreamDrop::differs);
  }
  // With no bytes before the segment and none after it the joined text is the
  // payload itself, which has passed already.
  const bool judged = text.history_bytes > 0 || plan.new_bytes > bytes.size();
  if (judged && blocks(text)) return {StreamVerdict::block};
  commit(i, text, plan, judged, now_ns);
  take_control(i, s, edge);
  if ((s.flags & packet::kTcpFin) != 0 && plan.new_bytes == bytes.size()) close(f, false);
  return kPassed;
}

void StreamTable::clear() noexcept {
  std::fill(buckets_.begin(), buckets_.end(), kNone);
  std::fill(tombs_.begin(), tombs_.end(), Tombstone{});
  std::fill(tomb_lost_.begin(), tomb_lost_.end(), 0);
  std::fill(store_owner_.begin(), store_owner_.end(), kNone);
  free_flows_.clear();
  for (std::size_t i = capacity_; i-- > 0;) free_flows_.push_back(static_cast<std::uint32_t>(i));
  free_stores_.clear();
  for (std::size_t s = store_count_; s-- > 0;) {
    free_stores_.push_back(static_cast<std::uint32_t>(s));
  }
  lru_head_ = {kNone, kNone};
  lru_tail_ = {kNone, kNone};
  in_use_ = 0;
}

std::size_t StreamTable::bucket_of(const FlowKey& key) const noexcept {
  return static_cast<std::size_t>(hash_key(key, seed_)) & bucket_mask_;
}

std::uint64_t StreamTable::tag_of(const FlowKey& key) const noexcept {
  return hash_key(key, ~seed_) | 1;
}

bool StreamTable::buried(const FlowKey& key) noexcept {
  // A set that had to replace a tombstone may have lost this key's: its
  // keys fail closed too.
  const std::uint64_t tag = tag_of(key);
  const std::size_t set = static_cast<std::size_t>(tag >> 7) & tomb_mask_ & ~std::size_t{3};
  return tomb_lost_[set / 4] != 0 || tombstone_of(key) != nullptr;
}

StreamTable::Tombstone* StreamTable::tombstone_of(const FlowKey& key) noexcept {
  const std::uint64_t tag = tag_of(key);
  const std::size_t set = static_cast<std::size_t>(tag >> 7) & tomb_mask_ & ~std::size_t{3};
  for (std::size_t k = set; k < set + 4; ++k) {
    if (tombs_[k].tag == tag) return &tombs_[k];
  }
  return nullptr;
}

void StreamTable::bury(const Flow& f) noexcept {
  const std::uint64_t tag = tag_of(f.key);
  const std::size_t set = static_cast<std::size_t>(tag >> 7) & tomb_mask_ & ~std::size_t{3};
  std::size_t pick = set;
  for (std::size_t k = set; k < set + 4; ++k) {
    if (tombs_[k].tag == tag || tombs_[k].tag == 0) {
      pick = k;
      break;
    }
    if (tombs_made_ - tombs_[k].made > tombs_made_ - tombs_[pick].made) pick = k;
  }
  if (tombs_[pick].tag != 0 && tombs_[pick].tag != tag) tomb_lost_[set / 4] = 1;
  tombs_[pick] = {tag, f.next_seq, ++tombs_made_};
  count(netfilter::StreamEvent::tombstone_made);
}

std::uint32_t StreamTable::find(const FlowKey& key, std::size_t bucket) const noexcept {
  for (std::uint32_t i = buckets_[bucket]; i != kNone; i = flows_[i].bucket_next) {
    if (flows_[i].key == key) return i;
  }
  return kNone;
}

void StreamTable::heard(const SentSegment& s, std::int64_t now_ns) noexcept {
  FlowKey key = s.key;
  std::swap(key.src, key.dst);
  std::swap(key.src_port, key.dst_port);
  std::uint32_t i = find(key, bucket_of(key));
  if (i == kNone) {
    // Only an entry that never completed a handshake may make room for it.
    if (free_flows_.empty() && lru_tail_[kEmbryonic] == kNone) return;
    i = create(key, now_ns, false);
  }
  ReceiverView& v = flows_[i].receiver;
  const bool syn = (s.flags & packet::kTcpSyn) != 0;
  const std::uint32_t end = s.seq + s.sequence_bytes;
  v.newest_syn = syn;
  v.newest_syn_acks = syn && (s.flags & packet::kTcpAck) != 0;
  if (v.newest_syn_acks) v.syn_ack = s.ack;
  if (syn) v.shift = s.window_shift;
  if (syn || !v.sent_known || after(end, v.sent_end)) {
    v.sent_known = true;
    v.sent_end = end;
  }
  if ((s.flags & packet::kTcpAck) == 0) {
    // A SYN of a new connection: whatever was acknowledged before is void.
    if (syn) v.known = false;
    return;
  }
  // RFC 7323 2.2: a SYN's window is never scaled. Kept shifted down, so that
  // scaling it back never makes it larger than it was.
  std::uint32_t window = s.window;
  if (syn && s.window_shift > 0) window >>= s.window_shift;
  // The newest acknowledgment wins: a receiver's acknowledgment and right
  // edge only ever move forward (Linux never shrinks its window).
  if (syn || !v.known || static_cast<std::int32_t>(s.ack - v.ack) >= 0) {
    v.known = true;
    v.ack = s.ack;
    v.window = window;
  }
}

ReceiverView StreamTable::receiver_of(const FlowKey& key) const noexcept {
  const std::uint32_t i = find(key, bucket_of(key));
  return i == kNone ? ReceiverView{} : flows_[i].receiver;
}

std::uint32_t StreamTable::create(const FlowKey& key, std::int64_t now_ns, bool syn) noexcept {
  // An entry that holds only what the receiver said becomes the flow, with
  // what it heard.
  ReceiverView heard_before;
  if (const std::uint32_t e = find(key, bucket_of(key)); e != kNone) {
    heard_before = flows_[e].receiver;
    remove(e);
  }
  // A full table gives up the least recently used flow that never completed
  // a handshake; only when there is none, the idlest established flow, and
  // never for a SYN, which a flood of them from anywhere can bring.
  if (free_flows_.empty()) {
    if (lru_tail_[kEmbryonic] != kNone) {
      give_up(lru_tail_[kEmbryonic], netfilter::StreamEvent::evicted_embryonic);
    } else if (syn) {
      count(netfilter::StreamEvent::syn_untracked);
      return kNone;
    } else {
      give_up(lru_tail_[kEstablished], netfilter::StreamEvent::evicted_established);
    }
  }
  const std::uint32_t i = free_flows_.back();
  free_flows_.pop_back();
  Flow& f = flows_[i];
  f = Flow{};
  f.key = key;
  f.receiver = heard_before;
  const std::size_t bucket = bucket_of(key);
  f.bucket_next = buckets_[bucket];
  buckets_[bucket] = i;
  ++in_use_;
  touch(i, now_ns);
  return i;
}

void StreamTable::give_up(std::uint32_t i, netfilter::StreamEvent why) noexcept {
  count(why);
  const Flow& f = flows_[i];
  if (f.stream_bytes > 0 || f.run_count > 0) bury(f);
  remove(i);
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
  reset(f, syn ? s.seq + 1 : s.seq);
  f.begun = true;
  f.syn_start = syn;
  f.isn = s.seq;
  // A connection signs its segments from its SYN on (RFC 2385 2, RFC 5925
  // 7.2); one picked up later is taken to have no key, as most have not.
  f.signature = syn ? s.signature : 0;
  f.window_shift = syn ? s.window_shift : -2;
  f.established = f.fin_closed = f.rst_closed = f.reopened = false;
  f.list = kEmbryonic;
  f.ts_known = s.has_timestamp;
  f.ts_recent = s.ts_value;
  f.ack_known = (s.flags & packet::kTcpAck) != 0;
  f.ack_first = f.ack_una = s.ack;
  // A SYN's window is never scaled (RFC 7323 2.2).
  f.max_window = f.ack_known && syn ? s.window : 0;
}

void StreamTable::release_store(Flow& f) noexcept {
  if (f.store != kNone) {
    store_owner_[f.store] = kNone;
    free_stores_.push_back(f.store);
  }
  f.store = kNone;
  f.run_count = 0;
}

bool StreamTable::take_store(std::uint32_t i, std::int64_t now_ns) noexcept {
  const Flow& f = flows_[i];
  // A source is an IPv4 address or an IPv6 /64: a host has all of its /64.
  const std::size_t prefix = f.key.family == 6 ? 8 : 4;
  const auto same_source = [&](const FlowKey& k) {
    return k.family == f.key.family &&
           std::equal(k.src.begin(), k.src.begin() + static_cast<std::ptrdiff_t>(prefix),
                      f.key.src.begin());
  };
  std::size_t held = 0;
  for (std::size_t s = 0; s < store_count_; ++s) {
    const std::uint32_t o = store_owner_[s];
    if (o != kNone && same_source(flows_[o].key)) ++held;
  }
  if (held >= std::max<std::size_t>(1, store_count_ / kStreamStoresPerSourceDivisor)) {
    count(netfilter::StreamEvent::store_share_refused);
    return false;
  }
  if (free_stores_.empty()) {
    std::size_t oldest = 0;
    for (std::size_t s = 1; s < store_count_; ++s) {
      if (store_progress_ns_[s] < store_progress_ns_[oldest]) oldest = s;
    }
    if (now_ns - store_progress_ns_[oldest] < kStreamStoreStaleNs) return false;
    // Its flow cannot be judged joined without the bytes the store held,
    // which have reached the receiver already: it is given up whole.
    give_up(store_owner_[oldest], netfilter::StreamEvent::store_reclaimed);
  }
  const std::uint32_t s = free_stores_.back();
  free_stores_.pop_back();
  flows_[i].store = s;
  store_owner_[s] = i;
  store_progress_ns_[s] = now_ns;
  return true;
}

void StreamTable::establish(std::uint32_t i) noexcept {
  Flow& f = flows_[i];
  if (f.established) return;
  unlink_lru(i);
  f.established = true;
  f.list = kEstablished;
  link_lru(i);
}

void StreamTable::unlink_lru(std::uint32_t i) noexcept {
  Flow& f = flows_[i];
  const std::size_t l = f.list;
  if (f.lru_prev != kNone) {
    flows_[f.lru_prev].lru_next = f.lru_next;
  } else if (lru_head_[l] == i) {
    lru_head_[l] = f.lru_next;
  }
  if (f.lru_next != kNone) {
    flows_[f.lru_next].lru_prev = f.lru_prev;
  } else if (lru_tail_[l] == i) {
    lru_tail_[l] = f.lru_prev;
  }
  f.lru_prev = f.lru_next = kNone;
}

void StreamTable::link_lru(std::uint32_t i) noexcept {
  Flow& f = flows_[i];
  const std::size_t l = f.list;
  f.lru_prev = kNone;
  f.lru_next = lru_head_[l];
  if (lru_head_[l] != kNone) flows_[lru_head_[l]].lru_prev = i;
  lru_head_[l] = i;
  if (lru_tail_[l] == kNone) lru_tail_[l] = i;
}

void StreamTable::touch(std::uint32_t i, std::int64_t now_ns) noexcept {
  flows_[i].last_seen_ns = now_ns;
  if (lru_head_[flows_[i].list] == i) return;
  unlink_lru(i);
  link_lru(i);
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

bool StreamTable::start_earlier(std::uint32_t i, std::uint32_t seq, std::int64_t now_ns) noexcept {
  Flow& f = flows_[i];
  const std::size_t shift = f.next_seq - seq;
  const std::size_t known = f.history_bytes;
  const std::size_t last = f.run_count > 0 ? f.runs[f.run_count - 1].to : 0;
  if (shift > kStreamAheadBytes || kStreamAheadBytes - shift < last ||
      f.run_count + (known > 0) > kStreamAheadRuns) {
    return false;
  }
  if (f.store == kNone && !take_store(i, now_ns)) return false;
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
  f.epoch = next_epoch_++;
  f.first_seq = f.next_seq = seq;
  f.history_bytes = 0;
  f.stream_bytes = 0;
  if (count == 0) release_store(f);
  return true;
}

std::optional<StreamDrop> StreamTable::plan_ahead(std::uint32_t i, std::size_t from,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::int64_t now_ns, JoinedText& text,
                                                  AheadPlan& plan) noexcept {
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
  AheadRun grown{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)};
  bool placed = false;
  for (std::uint32_t r = 0; r < f.run_count; ++r) {
    const AheadRun run = f.runs[r];
    if (run.to < grown.from) {
      plan.runs[count++] = run;
    } else if (run.from > grown.to) {
      if (!placed) {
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
  if (f.store == kNone) {
    if (!take_store(i, now_ns)) return StreamDrop::unkept;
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
    context_from = from - kHistoryCapacity;
    text.start_offset = 1;
  }
  const std::size_t tail_to = std::min<std::size_t>(grown.to, to + kStreamWindowBytes);
  const std::size_t before = from - context_from;
  const std::size_t after = tail_to - to;
  plan.judged = before > 0 || after > 0;
  if (!plan.judged) return std::nullopt;
  std::uint8_t* out = scratch_.get();
  copy_from_ring(out, store(f.store), static_cast<std::uint32_t>(f.next_seq + context_from),
                 before);
  std::memcpy(out + before, bytes.data(), bytes.size());
  copy_from_ring(out + before + bytes.size(), store(f.store),
                 static_cast<std::uint32_t>(f.next_seq + to), after);
  text.joined = {out, before + bytes.size() + after};
  text.history_bytes = before;
  text.start_limit = after > 0 ? text.joined.size() : before;
  text.flow = i;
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

void StreamTable::commit(std::uint32_t i, const JoinedText& text, const InOrderPlan& plan,
                         bool judged, std::int64_t now_ns) noexcept {
  Flow& f = flows_[i];
  if (f.store != kNone && plan.new_bytes > 0) store_progress_ns_[f.store] = now_ns;
  if (!judged) f.epoch = next_epoch_++;
  const std::size_t keep = std::min(kHistoryCapacity, text.joined.size());
  std::memcpy(history(i), text.joined.data() + (text.joined.size() - keep), keep);
  f.history_bytes = static_cast<std::uint32_t>(keep);
  f.stream_bytes += plan.new_bytes;
  f.next_seq += static_cast<std::uint32_t>(plan.new_bytes);
  if (f.run_count == 0) return;
  std::uint32_t kept = 0;
  for (std::uint32_t r = 0; r < f.run_count; ++r) {
    if (f.runs[r].from <= plan.new_bytes) continue;  // joined and consumed
    f.runs[kept].from = static_cast<std::uint32_t>(f.runs[r].from - plan.new_bytes);
    f.runs[kept].to = static_cast<std::uint32_t>(f.runs[r].to - plan.new_bytes);
    ++kept;
  }
  f.run_count = kept;
  if (kept == 0) release_store(f);
}

}  // namespace stream
