#include "verdict/tcp_rebuild.h"

#include "packet/tcp.h"
#include "verdict/urgent.h"

namespace verdict {

namespace {

// CWR, ECE, URG and PSH pass unchanged here; FIN, SYN, RST and ACK are
// rewritten. URG and the urgent pointer are then cleared: a receiver reads
// the pointer of a segment it then discards as a duplicate (a FIN at a byte
// it took already), and would leave the byte it names out of the stream that
// follows.
constexpr std::uint8_t kKeptFlags =
    packet::kTcpCwr | packet::kTcpEce | packet::kTcpUrg | packet::kTcpPsh;

}  // namespace

std::expected<packet::BytesView, packet::SerializeError> rebuild_blocked_tcp_bytes(
    packet::PacketView& p, packet::MutableBytes out) noexcept {
  p.clear_payload();
  p.set_tcp_flags(
      static_cast<std::uint8_t>((p.tcp_flags() & kKeptFlags) | packet::kTcpFin | packet::kTcpAck));
  strip_urgent(p.tcp_header());
  return p.serialize(out);
}

}  // namespace verdict
