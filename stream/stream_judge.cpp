#include "stream/stream_judge.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>

#include "packet/checksum.h"
#include "packet/tcp.h"
#include "stream/hash.h"

namespace stream {

using verdict::Decision;
using verdict::Judgement;

using rules::AcrossNotes;
using rules::Rule;
using rules::RuleTable;

namespace {

// Calls `each(kind, offset, length)` for every option of a TCP header, up to
// the first that does not fit, as Linux's tcp_parse_options() stops there.
template <class Each>
void for_each_option(packet::BytesView th, Each&& each) noexcept {
  std::size_t at = packet::kTcpMinHeaderBytes;
  while (at < th.size()) {
    const std::uint8_t kind = th[at];
    if (kind == packet::kTcpOptionEnd) return;
    if (kind == packet::kTcpOptionNop) {
      ++at;
      continue;
    }
    if (th.size() - at < 2) return;
    const std::size_t len = th[at + 1];
    if (len < 2 || len > th.size() - at) return;
    each(kind, at, len);
    at += len;
  }
}

}  // namespace

namespace {

// Both ends of a layer in one order, so that a tunnel's two directions sum up
// alike and a flow's replies find its receiver's view.
std::uint64_t hash_pair(std::uint64_t h, packet::BytesView a, packet::BytesView b) noexcept {
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) std::swap(a, b);
  return hash_bytes(hash_bytes(h, a), b);
}

std::uint64_t path_seed() noexcept {
  static const std::uint64_t kSeed = std::random_device{}() | std::uint64_t{std::random_device{}()}
                                                                  << 32;
  return kSeed;
}

// What identifies the way a packet came, layer by layer in front of its
// innermost IP header, and an AH header behind it (IPsec in transport mode,
// which a host without its security association drops): each layer's kind
// and its addresses, SPI, key, tag or labels (never a field that changes
// from packet to packet, such as AH's sequence number or an MPLS TTL). The
// innermost IP header's own extension headers are not in it: Linux takes
// the segment with or without them. 0 for a packet without such layers.
std::uint64_t path_of(packet::PacketView& p, const packet::Layer* carrying) noexcept {
  const packet::BytesView b = p.bytes();
  std::uint64_t h = path_seed();
  bool any = false;
  bool inside = false;
  for (const packet::Layer& l : p.layers()) {
    if (&l == carrying) {
      inside = true;
      continue;
    }
    if (inside && l.type != packet::LayerType::ah) continue;
    any = true;
    h = hash_mix(h, static_cast<std::uint64_t>(l.type) + 1);
    const std::size_t header =
        std::min<std::size_t>(l.header_bytes, b.size() - std::min<std::size_t>(l.offset, b.size()));
    const packet::BytesView hb = b.subspan(std::min<std::size_t>(l.offset, b.size()), header);
    switch (l.type) {
      case packet::LayerType::ipv4:
      case packet::LayerType::ipv6: {
        const packet::IpAddresses a = packet::ip_addresses(b, l);
        h = hash_pair(h, a.source, a.destination);
        break;
      }
      case packet::LayerType::ethernet:
        if (hb.size() >= 12) h = hash_pair(h, hb.subspan(0, 6), hb.subspan(6, 6));
        break;
      case packet::LayerType::ah:
        if (hb.size() >= 8) h = hash_bytes(h, hb.subspan(4, 4));  // the SPI
        break;
      case packet::LayerType::gre:
        // Flags, version, protocol and every optional field but the
        // sequence number (the checksum is over the payload: left out).
        if (hb.size() >= 4) {
          h = hash_bytes(h, hb.subspan(0, 4));
          const bool checksum = (hb[0] & 0x80) != 0;
          const bool key = (hb[0] & 0x20) != 0;
          const std::size_t key_at = checksum ? 8 : 4;
          if (key && hb.size() >= key_at + 4) h = hash_bytes(h, hb.subspan(key_at, 4));
        }
        break;
      case packet::LayerType::vlan:
        if (hb.size() >= 2) h = hash_mix(h, packet::load_be16(hb, 0) & 0x0fffu);
        break;
      case packet::LayerType::mpls:
        for (std::size_t at = 0; at + 4 <= hb.size(); at += 4) {
          h = hash_mix(h, packet::load_be32(hb, at) >> 12);  // label only
        }
        break;
      default:
        break;
    }
  }
  return any ? (h | 1) : 0;
}

}  // namespace

bool tcp_segment_of(packet::PacketView& p, TcpSegment& out) noexcept {
  const packet::Layer* tcp = p.transport_layer();
  const packet::Layer* ip = p.carrying_ip_layer();
  if (tcp == nullptr || ip == nullptr || p.transport_kind() != packet::TransportKind::tcp) {
    return false;
  }
  const packet::BytesView b = p.bytes();
  // A TCP header too short for itself carries an empty payload; it has no
  // sequence number worth tracking.
  if (tcp->header_bytes < packet::kTcpMinHeaderBytes || b.size() < tcp->offset ||
      b.size() - tcp->offset < packet::kTcpMinHeaderBytes) {
    return false;
  }
  out = {};
  // The decoder records an IP layer only once its fixed header, which holds
  // the addresses, is known to fit.
  const packet::IpAddresses a = packet::ip_addresses(b, *ip);
  std::copy(a.source.begin(), a.source.end(), out.key.src.begin());
  std::copy(a.destination.begin(), a.destination.end(), out.key.dst.begin());
  out.key.family = ip->type == packet::LayerType::ipv4 ? 4 : 6;
  out.key.path = path_of(p, ip);
  out.key.src_port = packet::load_be16(b, tcp->offset + packet::kTcpSourcePortAt);
  out.key.dst_port = packet::load_be16(b, tcp->offset + packet::kTcpDestinationPortAt);
  out.seq = packet::load_be32(b, tcp->offset + packet::kTcpSeqAt);
  out.ack = packet::load_be32(b, tcp->offset + packet::kTcpAckAt);
  out.window = packet::load_be16(b, tcp->offset + packet::kTcpWindowAt);
  out.flags = b[tcp->offset + packet::kTcpFlagsAt];
  out.payload = p.transport_payload();
  const packet::BytesView th = p.tcp_header();
  for_each_option(th, [&](std::uint8_t kind, std::size_t at, std::size_t len) {
    if (kind == packet::kTcpOptionTimestamp && len == packet::kTcpOptionTimestampBytes) {
      out.has_timestamp = true;
      out.ts_value = packet::load_be32(th, at + 2);
    } else if ((kind == packet::kTcpOptionMd5 || kind == packet::kTcpOptionAuth) &&
               out.signature == 0) {
      out.signature = kind;
    } else if (kind == packet::kTcpOptionWindowScale && len == packet::kTcpOptionWindowScaleBytes) {
      // RFC 7323 2.3: Linux takes a shift above 14 as 14.
      out.window_shift = static_cast<std::int8_t>(std::min<int>(th[at + 2], 14));
    }
  });
  return true;
}

bool tcp_checksum_ok(packet::PacketView& p) noexcept {
  const packet::Layer& t = *p.transport_layer();
  const packet::BytesView all = p.bytes();
  if (t.end > all.size() || t.end < t.offset) return false;
  const packet::BytesView segment = all.subspan(t.offset, t.end - t.offset);
  return packet::checksum_fold(packet::checksum_add(
             packet::tcp_pseudo_header_sum(p, segment.size()), segment)) == 0xffff;
}

StreamShards::StreamShards(std::size_t shards, const StreamLimits& limits)
    : seed_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32),
      noted_rules_(limits.noted_rules) {
  shards_.reserve(shards == 0 ? 1 : shards);
  for (std::size_t k = 0; k < std::max<std::size_t>(1, shards); ++k) {
    shards_.push_back(
        std::make_unique<StreamShard>(limits.flows, limits.stores, limits.noted_rules));
  }
}

StreamShard& StreamShards::shard_of(const FlowKey& key) noexcept {
  if (shards_.size() == 1) return *shards_[0];
  // The two ends in one order, whichever way the segment goes.
  const bool forward = std::tie(key.src, key.src_port) <= std::tie(key.dst, key.dst_port);
  const auto& low = forward ? key.src : key.dst;
  const auto& high = forward ? key.dst : key.src;
  const std::uint16_t low_port = forward ? key.src_port : key.dst_port;
  const std::uint16_t high_port = forward ? key.dst_port : key.src_port;
  std::uint64_t h = hash_mix(seed_, (std::uint64_t{low_port} << 16 | high_port) ^ key.path);
  h = hash_bytes(hash_bytes(h, low), high);
  return *shards_[(h >> 17) % shards_.size()];
}

StreamShards& shared_stream_shards(std::size_t queue_threads, std::size_t memory_mib) {
  constexpr std::size_t kShardsPerThread = 4;
  static StreamShards shards(
      kShardsPerThread * std::max<std::size_t>(1, queue_threads),
      stream_limits(((memory_mib == 0 ? kStreamMemoryMiB : memory_mib) << 20) / kShardsPerThread));
  return shards;
}

void StreamJudge::clear() noexcept {
  for (std::size_t k = 0; k < shards_.size(); ++k) {
    const common::MutexLock held(shards_[k].lock);
    shards_[k].flows.clear();
    std::fill(shards_[k].notes_taken.begin(), shards_[k].notes_taken.end(),
              StreamShard::NotesTaken{});
  }
}

void StreamJudge::take_table(StreamShard& shard, const RuleTable& table) {
  // Notes of another table are void; a table at the address of a released
  // one is another table too, hence the serial rather than the address.
  shard.table_serial = table.serial();
  for (const bool is_input : {false, true}) {
    const std::size_t rules = table.blacklist(is_input).size();
    shard.rules[is_input] = rules;
    // As many sparse notes per flow as the dense notes' memory holds.
    if (rules > shards_.noted_rules()) shard.sparse_per_flow = shard.sparse_per_flow_most;
  }
  ++shard.layout;
}

bool StreamJudge::strip_syn(packet::PacketView& p, TcpSegment& s, std::int8_t& window_shift,
                            bool& rewritten) noexcept {
  const packet::MutableBytes th = p.tcp_header();
  bool join = false;
  window_shift = s.window_shift;
  for_each_option(th, [&](std::uint8_t kind, std::size_t at, std::size_t len) {
    if (kind != packet::kTcpOptionMptcp || len < 3) return;
    // MPTCP is kept off: without MP_CAPABLE in the SYN both ends fall back
    // to plain TCP (RFC 8684 3.1), so that every byte a reader gets comes in
    // one flow. A SYN that joins a connection would bring in a second flow;
    // there is none to join, and it is dropped.
    const auto subtype = static_cast<std::uint8_t>(th[at + 2] >> 4);
    if (subtype == packet::kMptcpJoin) join = true;
    if (subtype == packet::kMptcpCapable) {
      std::fill_n(th.begin() + static_cast<std::ptrdiff_t>(at), len, packet::kTcpOptionNop);
      rewritten = true;
    }
  });
  if (join) return false;
  if (!s.payload.empty()) {
    // SYN data (TCP Fast Open, RFC 7413) leaves without it: a listener that
    // does not take it would otherwise read other first bytes than the ones
    // judged. The client sends the data again after the handshake.
    p.clear_payload();
    s.payload = {};
    rewritten = true;
  }
  return true;
}

// A flow's sparse notes as check_across() reads them; the rules it searched
// and their new notes wait in `pending` until the segment passes.
class StreamJudge::SparseNotes final : public AcrossNotes {
 public:
  SparseNotes(std::span<const StreamShard::SparseNote> slots, std::uint64_t stream_at,
              std::vector<StreamShard::SparseNote>& pending) noexcept
      : slots_(slots), stream_at_(stream_at), pending_(pending) {}
  std::size_t live(std::size_t rule) noexcept override {
    for (const StreamShard::SparseNote& n : slots_) {
      if (n.rule == rule)
        return n.at > stream_at_ ? static_cast<std::size_t>(n.at - stream_at_) : 0;
    }
    return 0;
  }
  void keep(std::size_t rule, std::size_t live) noexcept override {
    // Room for every rule was made with the table.
    if (live > 0 && pending_.size() < pending_.capacity()) {
      pending_.push_back({static_cast<std::uint32_t>(rule), stream_at_ + live});
    }
  }

 private:
  std::span<const StreamShard::SparseNote> slots_;
  std::uint64_t stream_at_;
  std::vector<StreamShard::SparseNote>& pending_;
};

bool StreamJudge::blocks_across(StreamShard& shard, const JoinedText& t, const RuleTable& table,
                                bool is_input, const Rule*& blocked_by) {
  const std::size_t rules = shard.rules[is_input];
  // After a segment of a window's length or more the next joined text
  // begins past every start this one could rule out: a plain search is
  // cheaper then than one that looks for partial matches, and leaves no
  // notes. Early bytes (epoch 0) are searched plainly too.
  const bool sparse = rules > shards_.noted_rules();
  if (t.epoch == 0 || t.joined.size() - t.history_bytes >= kStreamWindowBytes ||
      (sparse && shard.sparse_per_flow == 0)) {
    if (t.epoch != 0) shard.notes_taken[t.flow] = {};
    blocked_by =
        table.check_across(t.joined, t.history_bytes, t.start_offset, t.start_limit, is_input);
    return blocked_by != nullptr;
  }
  const bool valid = shard.notes_taken[t.flow].epoch == t.epoch &&
                     shard.notes_taken[t.flow].layout == shard.layout;
  if (sparse) {
    // A few rules' notes per flow, whatever the table's length: the rules
    // the prefilter names search from their note, and a rule with none from
    // the window's start.
    const std::span<StreamShard::SparseNote> slots(
        shard.sparse.get() + std::size_t{t.flow} * shard.sparse_per_flow, shard.sparse_per_flow);
    if (!valid) std::fill(slots.begin(), slots.end(), StreamShard::kFreeSparseNote);
    pending_.clear();
    if (pending_.capacity() < rules) pending_.reserve(rules);
    SparseNotes notes(slots, t.stream_at, pending_);
    blocked_by = table.check_across(t.joined, t.history_bytes, t.start_offset, t.start_limit,
                                    is_input, notes);
    if (blocked_by != nullptr) return true;
    for (const StreamShard::SparseNote& p : pending_) {
      // The rule's slot, else a free one, else the one whose note saves
      // least: a rule that loses its note searches from the window's start.
      StreamShard::SparseNote* to = nullptr;
      for (StreamShard::SparseNote& n : slots) {
        if (n.rule == p.rule) {
          to = &n;
          break;
        }
        if (to == nullptr || (to->rule != StreamShard::kNoRule &&
                              (n.rule == StreamShard::kNoRule || n.at < to->at))) {
          to = &n;
        }
      }
      if (to->rule == p.rule || to->rule == StreamShard::kNoRule || to->at < p.at) *to = p;
    }
    shard.notes_taken[t.flow] = {t.epoch, shard.layout};
    return false;
  }
  if (scratch_.size() < rules) scratch_.resize(rules);
  const std::span<std::size_t> live(scratch_.data(), rules);
  std::uint64_t* note = shard.dense_notes.get() + std::size_t{t.flow} * rules;
  for (std::size_t r = 0; r < rules; ++r) {
    live[r] = valid && note[r] > t.stream_at ? static_cast<std::size_t>(note[r] - t.stream_at) : 0;
  }
  blocked_by =
      table.check_across(t.joined, t.history_bytes, t.start_offset, t.start_limit, is_input, live);
  if (blocked_by != nullptr) return true;
  // Kept only for a segment that passes: a blocked one leaves the flow as it
  // was, and so do its notes.
  for (std::size_t r = 0; r < rules; ++r) note[r] = t.stream_at + live[r];
  shard.notes_taken[t.flow] = {t.epoch, shard.layout};
  return false;
}

Judgement StreamJudge::judge(packet::PacketView& p, const RuleTable* table, bool is_input,
                             std::int64_t now_ns, bool verify_checksum) {
  const auto alone_only = [&] { return verdict::judge(p, table, is_input); };
  const auto dropped = Judgement::stream_drop;
  // 1. Only a whole TCP header has a flow.
  if (p.transport_layer() == nullptr || p.transport_kind() != packet::TransportKind::tcp ||
      p.tcp_header().size() < packet::kTcpMinHeaderBytes || p.carrying_ip_layer() == nullptr) {
    return alone_only();
  }
  // 2. A segment Linux will discard for its checksum must change nothing:
  // not the flow, and not what its sender is taken to have said.
  if (verify_checksum && !tcp_checksum_ok(p)) return dropped(StreamDrop::checksum);
  const std::uint8_t flags = p.tcp_flags();
  const bool syn = (flags & packet::kTcpSyn) != 0;
  const bool rst = (flags & packet::kTcpRst) != 0;
  // 3. RFC 9293 3.10.7.4: without ACK, only a SYN or a reset is taken.
  if (!syn && !rst && (flags & packet::kTcpAck) == 0) return dropped(StreamDrop::no_ack);
  // Flows are followed for this direction's blacklist, and what a sender
  // says is noted for the other direction's; with neither, and no SYN to
  // rewrite, the segment is judged as in per-packet mode.
  const bool has_own_blacklist = table != nullptr && !table->blacklist(is_input).empty();
  const bool has_reply_blacklist = table != nullptr && !table->blacklist(!is_input).empty();
  if (!syn && !has_own_blacklist && !has_reply_blacklist) return alone_only();
  // 4. The segment and its options.
  TcpSegment s;
  if (!tcp_segment_of(p, s)) return alone_only();
  // 5. A SYN leaves without data and MPTCP.
  bool rewritten = false;
  std::int8_t window_shift = -1;
  if (syn && !strip_syn(p, s, window_shift, rewritten)) return dropped(StreamDrop::mptcp_join);
  // 6. What the sender says, for the other direction, in the entry of the
  // reverse flow (in the same shard as this one).
  StreamShard& shard = shards_.shard_of(s.key);
  if (!rst && has_reply_blacklist) {
    SentSegment sent;
    sent.key = s.key;
    sent.seq = s.seq;
    sent.ack = s.ack;
    sent.flags = s.flags;
    sent.window = s.window;
    sent.window_shift = syn ? window_shift : -1;
    sent.sequence_bytes = static_cast<std::uint32_t>(s.payload.size()) + (syn ? 1 : 0) +
                          ((s.flags & packet::kTcpFin) ? 1 : 0);
    const common::MutexLock held(shard.lock);
    if (events_ != nullptr) shard.flows.count_events_in(*events_);
    shard.flows.heard(sent, now_ns);
  }
  // 7. The payload alone.
  const Judgement alone = verdict::judge(p, table, is_input);
  const Judgement passed = rewritten ? Judgement::rewritten() : Judgement::passed();
  if (alone.decision != Decision::accept || table == nullptr) {
    return alone.decision == Decision::accept ? passed : alone;
  }
  // Whitelists keep asking of each payload alone; without blacklist rules
  // there is nothing to join.
  if (!has_own_blacklist) return passed;
  // 8. The flow, as the receiver has described it.
  s.local_sender = !is_input;
  const Rule* blocked_by = nullptr;
  StreamOutcome v;
  {
    const common::MutexLock held(shard.lock);
    s.receiver = shard.flows.receiver_of(s.key);
    if (table->serial() != shard.table_serial ||
        table->blacklist(is_input).size() != shard.rules[is_input]) {
      take_table(shard, *table);
    }
    if (events_ != nullptr) shard.flows.count_events_in(*events_);
    auto across = [&](const JoinedText& t) {
      shard.lock.assume_held();  // judge() calls it at once, under the lock
      return blocks_across(shard, t, *table, is_input, blocked_by);
    };
    v = shard.flows.judge(s, now_ns, across);
  }
  switch (v.verdict) {
    case StreamVerdict::pass:
      return passed;
    case StreamVerdict::block:
      return Judgement::blocked(*blocked_by, true);
    case StreamVerdict::drop:
      break;
  }
  return dropped(v.why);
}

}  // namespace stream
