#include "verdict/urgent.h"

#include "packet/checksum.h"
#include "packet/tcp.h"

namespace verdict {

namespace {

using packet::kTcpChecksumAt;
using packet::kTcpUrg;
using packet::kTcpUrgentPointerAt;

// The checksum over the carrying header's pseudo-header and the whole segment;
// the checksum field must hold zero.
std::uint16_t full_checksum(packet::PacketView& p, packet::BytesView segment) noexcept {
  return packet::checksum_finish(
      packet::checksum_add(packet::tcp_pseudo_header_sum(p, segment.size()), segment));
}

}  // namespace

bool clear_urgent(packet::PacketView& p, bool checksum_not_ready) noexcept {
  const packet::MutableBytes th = p.tcp_header();
  if (th.empty() || (th[packet::kTcpFlagsAt] & kTcpUrg) == 0) return false;
  const packet::Layer& t = *p.transport_layer();
  const packet::BytesView segment = p.bytes().subspan(t.offset, t.end - t.offset);
  // The checksum is updated by 16-bit words; the flags are the low byte of
  // the word at the Data Offset.
  const std::uint16_t flags_word = packet::load_be16(th, packet::kTcpDataOffsetAt);
  const std::uint16_t urgent_pointer = packet::load_be16(th, kTcpUrgentPointerAt);
  strip_urgent(th);
  const std::uint16_t cleared = packet::load_be16(th, packet::kTcpDataOffsetAt);
  if (checksum_not_ready) {
    packet::store_be16(th, kTcpChecksumAt, 0);
    packet::store_be16(th, kTcpChecksumAt, full_checksum(p, segment));
    return true;
  }
  // The checksum covers only the segment and its pseudo-header, and the
  // update keeps the segment's sum as it was, so a checksum of any enclosing
  // layer over it (GRE, UDP encapsulation) stays right as well.
  std::uint16_t check = packet::load_be16(th, kTcpChecksumAt);
  check = packet::checksum_update(check, flags_word, cleared);
  check = packet::checksum_update(check, urgent_pointer, 0);
  packet::store_be16(th, kTcpChecksumAt, check);
  return true;
}

void strip_urgent(packet::MutableBytes th) noexcept {
  if (th.empty()) return;
  th[packet::kTcpFlagsAt] = static_cast<std::uint8_t>(th[packet::kTcpFlagsAt] & ~kTcpUrg);
  packet::store_be16(th, kTcpUrgentPointerAt, 0);
}

}  // namespace verdict
