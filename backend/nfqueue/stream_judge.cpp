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

Decision stream_judge::judge(packet::PacketView& p, const regex_filters* table, bool is_input,
                             std::int64_t now_ns) {
  const Decision alone = nfqueue::judge(p, table, is_input);
  if (alone != Decision::accept || table == nullptr) return alone;
  // Whitelists keep asking of each payload alone; without blacklist rules
  // there is nothing to join.
  if ((is_input ? table->input_blacklist : table->output_blacklist).empty()) return alone;
  tcp_segment s;
  if (!tcp_segment_of(p, s)) return alone;
  const stream_verdict v = flows_.judge(s, now_ns, [&](const joined_text& t) {
    return !table->check_across(t.joined, t.history_bytes, t.start_offset, t.start_limit, is_input);
  });
  switch (v) {
    case stream_verdict::pass:
      return Decision::accept;
    case stream_verdict::block:
      return Decision::rebuild;
    case stream_verdict::drop:
      break;
  }
  return Decision::drop;
}

}  // namespace nfqueue
