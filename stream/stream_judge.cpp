#include "stream/stream_judge.h"

#include <algorithm>

#include "packet/checksum.h"
#include "packet/tcp.h"

namespace nfqueue {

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
  out.key.src_port = packet::load_be16(b, tcp->offset + packet::kTcpSourcePortAt);
  out.key.dst_port = packet::load_be16(b, tcp->offset + packet::kTcpDestinationPortAt);
  out.seq = packet::load_be32(b, tcp->offset + packet::kTcpSeqAt);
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
      out.window_scale = true;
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

void StreamJudge::take_table(const RuleTable* table, std::size_t rules) {
  // Notes of another table are void; a table at the address of a released
  // one is another table too, hence the serial rather than the address.
  table_ = table;
  table_id_ = table->serial();
  ++table_serial_;
  rules_ = rules;
  if (rules > kStreamNotedRules) return;
  if (notes_.size() < flows_.capacity() * rules) notes_.resize(flows_.capacity() * rules);
  if (scratch_.size() < rules) scratch_.resize(rules);
}

Judgement StreamJudge::judge(packet::PacketView& p, const RuleTable* table, bool is_input,
                             std::int64_t now_ns, bool verify_checksum) {
  if (p.transport_layer() == nullptr || p.transport_kind() != packet::TransportKind::tcp ||
      p.tcp_header().size() < packet::kTcpMinHeaderBytes || p.carrying_ip_layer() == nullptr) {
    return nfqueue::judge(p, table, is_input);
  }
  // A segment Linux will discard for its checksum must change nothing: not
  // the flow, and not what its sender is taken to have said.
  if (verify_checksum && !tcp_checksum_ok(p)) return dropped(StreamDrop::checksum);
  const std::uint8_t flags = p.tcp_flags();
  const bool syn = (flags & packet::kTcpSyn) != 0;
  const bool rst = (flags & packet::kTcpRst) != 0;
  const bool ack = (flags & packet::kTcpAck) != 0;
  // RFC 9293 3.10.7.4: without ACK, only a SYN or a reset is taken.
  if (!syn && !rst && !ack) return dropped(StreamDrop::no_ack);
  // Flows are followed for this direction's blacklist, and what a sender
  // says is noted for the other direction's; with neither, and no SYN to
  // rewrite, the segment is judged as in per-packet mode.
  const bool here = table != nullptr && !table->blacklist(is_input).empty();
  const bool there = table != nullptr && !table->blacklist(!is_input).empty();
  if (!syn && !here && !there) return nfqueue::judge(p, table, is_input);
  TcpSegment s;
  if (!tcp_segment_of(p, s)) return nfqueue::judge(p, table, is_input);
  const packet::BytesView b = p.bytes();
  const std::size_t tcp_at = p.transport_layer()->offset;
  bool rewritten = false;
  SentSegment sent;
  sent.key = s.key;
  sent.seq = s.seq;
  sent.ack = packet::load_be32(b, tcp_at + packet::kTcpAckAt);
  sent.flags = s.flags;
  sent.window = packet::load_be16(b, tcp_at + packet::kTcpWindowAt);
  if (syn) {
    const packet::MutableBytes th = p.tcp_header();
    bool join = false;
    for_each_option(th, [&](std::uint8_t kind, std::size_t at, std::size_t len) {
      if (kind == packet::kTcpOptionWindowScale && len == packet::kTcpOptionWindowScaleBytes) {
        sent.window_shift = static_cast<std::int8_t>(std::min<int>(th[at + 2], 14));
      } else if (kind == packet::kTcpOptionMptcp && len >= 3) {
        // MPTCP is kept off: without MP_CAPABLE in the SYN both ends fall
        // back to plain TCP (RFC 8684 3.1), so that every byte a reader gets
        // comes in one flow. A SYN that joins a connection would bring in a
        // second flow; there is none to join, and it is dropped.
        const auto subtype = static_cast<std::uint8_t>(th[at + 2] >> 4);
        if (subtype == packet::kMptcpJoin) join = true;
        if (subtype == packet::kMptcpCapable) {
          std::fill_n(th.begin() + static_cast<std::ptrdiff_t>(at), len, packet::kTcpOptionNop);
          rewritten = true;
        }
      }
    });
    if (join) return dropped(StreamDrop::mptcp_join);
    if (!s.payload.empty()) {
      // SYN data (TCP Fast Open, RFC 7413) leaves without it: a listener that
      // does not take it would otherwise read other first bytes than the
      // ones judged. The client sends the data again after the handshake.
      p.clear_payload();
      s.payload = {};
      rewritten = true;
    }
  }
  sent.sequence_bytes = static_cast<std::uint32_t>(s.payload.size()) + (syn ? 1 : 0) +
                        ((s.flags & packet::kTcpFin) ? 1 : 0);
  if (!rst && there) peers_.heard(sent);
  const Judgement alone = nfqueue::judge(p, table, is_input);
  const Judgement passed{rewritten ? Decision::rewrite : Decision::accept};
  if (alone.decision != Decision::accept || table == nullptr) {
    return alone.decision == Decision::accept ? passed : alone;
  }
  // Whitelists keep asking of each payload alone; without blacklist rules
  // there is nothing to join.
  if (!here) return passed;
  const std::size_t rules = table->blacklist(is_input).size();
  // Linux discards a segment that acknowledges what it has not sent
  // (RFC 5961 5.2), data and all.
  s.receiver = peers_.receiver_of(s.key);
  s.local_sender = !is_input;
  if (ack && s.receiver.sent_known &&
      static_cast<std::int32_t>(sent.ack - s.receiver.sent_end) > 0) {
    return dropped(StreamDrop::unsent_ack);
  }
  if (table != table_ || table->serial() != table_id_ || rules != rules_) take_table(table, rules);
  const Rule* blocked_by = nullptr;
  const StreamVerdict v = flows_.judge(s, now_ns, [&](const JoinedText& t) {
    // After a segment of a window's length or more the next joined text
    // begins past every start this one could rule out: a plain search is
    // cheaper then than one that looks for partial matches, and leaves no
    // notes. Early bytes (epoch 0) are searched plainly too.
    if (t.epoch == 0 || t.joined.size() - t.history_bytes >= kStreamWindowBytes ||
        rules_ > kStreamNotedRules) {
      if (t.epoch != 0) noted_[t.flow] = {};
      blocked_by =
          table->check_across(t.joined, t.history_bytes, t.start_offset, t.start_limit, is_input);
      return blocked_by != nullptr;
    }
    const std::span<std::size_t> live(scratch_.data(), rules_);
    std::uint64_t* note = notes_.data() + std::size_t{t.flow} * rules_;
    const bool valid = noted_[t.flow].epoch == t.epoch && noted_[t.flow].table == table_serial_;
    for (std::size_t r = 0; r < rules_; ++r) {
      live[r] =
          valid && note[r] > t.stream_at ? static_cast<std::size_t>(note[r] - t.stream_at) : 0;
    }
    blocked_by = table->check_across(t.joined, t.history_bytes, t.start_offset, t.start_limit,
                                     is_input, live);
    if (blocked_by != nullptr) return true;
    // Kept only for a segment that passes: a blocked one leaves the flow
    // as it was, and so do its notes.
    for (std::size_t r = 0; r < rules_; ++r) note[r] = t.stream_at + live[r];
    noted_[t.flow] = {t.epoch, table_serial_};
    return false;
  });
  switch (v) {
    case StreamVerdict::pass:
      return passed;
    case StreamVerdict::block:
      return {Decision::rebuild, blocked_by};
    case StreamVerdict::drop:
      break;
  }
  return dropped(flows_.last_drop());
}

}  // namespace nfqueue
