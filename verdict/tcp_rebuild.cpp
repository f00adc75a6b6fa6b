#include "verdict/tcp_rebuild.h"

#include "packet/tcp.h"

namespace verdict {

namespace {

// CWR, ECE and PSH pass unchanged; FIN, SYN, RST and ACK are rewritten. URG
// and the urgent pointer are cleared: a receiver reads the pointer of a
// segment it then discards as a duplicate (a FIN at a byte it took already),
// and would leave the byte it names out of the stream that follows.
constexpr std::uint8_t kKeptFlags = packet::kTcpCwr | packet::kTcpEce | packet::kTcpPsh;

}  // namespace

std::expected<packet::BytesView, packet::SerializeError> rebuild_blocked_tcp_bytes(
    packet::PacketView& p, packet::MutableBytes out) noexcept {
  p.clear_payload();
  p.set_tcp_flags(
      static_cast<std::uint8_t>((p.tcp_flags() & kKeptFlags) | packet::kTcpFin | packet::kTcpAck));
  const packet::MutableBytes th = p.tcp_header();
  if (!th.empty()) packet::store_be16(th, packet::kTcpUrgentPointerAt, 0);
  return p.serialize(out);
}

}  // namespace verdict
