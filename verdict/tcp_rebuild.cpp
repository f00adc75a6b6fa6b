#include "verdict/tcp_rebuild.h"

#include "packet/tcp.h"

namespace verdict {

namespace {

// CWR, ECE, URG and PSH pass unchanged; FIN, SYN, RST and ACK are rewritten.
constexpr std::uint8_t kKeptFlags =
    packet::kTcpCwr | packet::kTcpEce | packet::kTcpUrg | packet::kTcpPsh;

}  // namespace

std::expected<packet::BytesView, packet::SerializeError> rebuild_blocked_tcp_bytes(
    packet::PacketView& p, packet::MutableBytes out) noexcept {
  p.clear_payload();
  p.set_tcp_flags(
      static_cast<std::uint8_t>((p.tcp_flags() & kKeptFlags) | packet::kTcpFin | packet::kTcpAck));
  return p.serialize(out);
}

}  // namespace verdict
