#include "backend/nfqueue/urgent.h"

#include "packet/checksum.h"

namespace nfqueue {

bool clear_urgent(packet::PacketView& p) noexcept {
  const packet::mutable_bytes th = p.tcp_header();
  if (th.empty() || (th[13] & kTcpUrg) == 0) return false;
  // RFC 9293 3.1: byte 13 holds the flags, 16-17 the checksum, 18-19 the
  // urgent pointer. The checksum covers only the segment and its
  // pseudo-header, and the segment's sum stays the same, so a checksum over
  // any enclosing layer (GRE, UDP encapsulation) stays right as well.
  const std::uint16_t flags_word = packet::load_be16(th, 12);
  const std::uint16_t urgent_pointer = packet::load_be16(th, 18);
  const std::uint16_t cleared = static_cast<std::uint16_t>(flags_word & ~std::uint16_t{kTcpUrg});
  std::uint16_t check = packet::load_be16(th, 16);
  check = packet::checksum_update(check, flags_word, cleared);
  check = packet::checksum_update(check, urgent_pointer, 0);
  packet::store_be16(th, 12, cleared);
  packet::store_be16(th, 18, 0);
  packet::store_be16(th, 16, check);
  return true;
}

void accept_packet(netfilter::NFPacket& p) {
  if (clear_urgent(p.Packet)) {
    p.SetVerdictWithPacket(netfilter::NF_ACCEPT, p.Packet.bytes());
  } else {
    p.SetVerdict(netfilter::NF_ACCEPT);
  }
}

}  // namespace nfqueue
