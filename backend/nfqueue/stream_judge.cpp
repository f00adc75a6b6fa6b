#include "backend/nfqueue/stream_judge.h"

#include <algorithm>

namespace nfqueue {

bool tcp_segment_of(packet::PacketView& p, tcp_segment& out) noexcept {
  const packet::Layer* tcp = p.transport_layer();
  const packet::Layer* ip = p.carrying_ip_layer();
  if (tcp == nullptr || ip == nullptr || p.transport_kind() != packet::TransportKind::tcp) {
    return false;
  }
  const packet::bytes_view b = p.bytes();
  // A TCP header too short for itself carries an empty payload; it has no
  // sequence number worth tracking.
  if (tcp->header_bytes < 20 || b.size() < tcp->offset || b.size() - tcp->offset < 20) return false;
  out.key = {};
  if (ip->type == packet::LayerType::ipv4) {
    if (b.size() < ip->offset || b.size() - ip->offset < 20) return false;
    std::copy_n(b.begin() + ip->offset + 12, 4, out.key.src.begin());
    std::copy_n(b.begin() + ip->offset + 16, 4, out.key.dst.begin());
    out.key.family = 4;
  } else {
    if (b.size() < ip->offset || b.size() - ip->offset < 40) return false;
    std::copy_n(b.begin() + ip->offset + 8, 16, out.key.src.begin());
    std::copy_n(b.begin() + ip->offset + 24, 16, out.key.dst.begin());
    out.key.family = 6;
  }
  out.key.src_port = packet::load_be16(b, tcp->offset);
  out.key.dst_port = packet::load_be16(b, tcp->offset + 2);
  out.seq = packet::load_be32(b, tcp->offset + 4);
  out.flags = b[tcp->offset + 13];
  out.payload = p.transport_payload();
  return true;
}

void stream_judge::take_table(const regex_filters* table, std::size_t rules) {
  // Notes of another table are void; a table at the address of a released
  // one is another table too, hence the serial rather than the address.
  table_ = table;
  table_id_ = table->serial;
  ++table_serial_;
  rules_ = rules;
  if (rules > kStreamNotedRules) return;
  if (notes_.size() < flows_.capacity() * rules) notes_.resize(flows_.capacity() * rules);
  if (scratch_.size() < rules) scratch_.resize(rules);
}

Decision stream_judge::judge(packet::PacketView& p, const regex_filters* table, bool is_input,
                             std::int64_t now_ns) {
  const Decision alone = nfqueue::judge(p, table, is_input);
  if (alone != Decision::accept || table == nullptr) return alone;
  // Whitelists keep asking of each payload alone; without blacklist rules
  // there is nothing to join.
  const std::size_t rules = (is_input ? table->input_blacklist : table->output_blacklist).size();
  if (rules == 0) return alone;
  tcp_segment s;
  if (!tcp_segment_of(p, s)) return alone;
  if (table != table_ || table->serial != table_id_ || rules != rules_) take_table(table, rules);
  const stream_verdict v = flows_.judge(s, now_ns, [&](const joined_text& t) {
    // After a segment of a window's length or more the next joined text
    // begins past every start this one could rule out: a plain search is
    // cheaper then than one that looks for partial matches, and leaves no
    // notes.
    if (t.joined.size() - t.history_bytes >= kStreamWindowBytes || rules_ > kStreamNotedRules) {
      noted_[t.flow] = {};
      return !table->check_across(t.joined, t.history_bytes, t.start_offset, t.start_limit,
                                  is_input);
    }
    const std::span<std::size_t> live(scratch_.data(), rules_);
    std::uint64_t* note = notes_.data() + std::size_t{t.flow} * rules_;
    const bool valid = noted_[t.flow].epoch == t.epoch && noted_[t.flow].table == table_serial_;
    for (std::size_t r = 0; r < rules_; ++r) {
      live[r] =
          valid && note[r] > t.stream_at ? static_cast<std::size_t>(note[r] - t.stream_at) : 0;
    }
    if (!table->check_across(t.joined, t.history_bytes, t.start_offset, t.start_limit, is_input,
                             live)) {
      return true;
    }
    // Kept only for a segment that passes: a blocked one leaves the flow
    // as it was, and so do its notes.
    for (std::size_t r = 0; r < rules_; ++r) note[r] = t.stream_at + live[r];
    noted_[t.flow] = {t.epoch, table_serial_};
    return false;
  });
  switch (v) {
    case stream_verdict::pass:
      return Decision::accept;
    case stream_verdict::block:
      return Decision::rebuild;
    case stream_verdict::drop:
      break;
  }
  return Decision::drop_unjoined;
}

}  // namespace nfqueue
