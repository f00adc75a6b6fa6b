#include "backend/nfqueue/tcp_rebuild.h"

#include <array>

namespace nfqueue {

std::expected<packet::bytes_view, packet::SerializeError> rebuild_blocked_tcp_bytes(
    packet::PacketView& p, packet::mutable_bytes out) noexcept {
  p.clear_payload();
  p.set_tcp_flags(static_cast<std::uint8_t>((p.tcp_flags() & kTcpKeptFlags) | kTcpFin | kTcpAck));
  return p.serialize(out);
}

bool rebuild_blocked_tcp(netfilter::NFPacket& p) {
  // The rebuilt packet is never longer than the received one, which the copy
  // range bounds; one buffer per queue thread serves every rebuild.
  thread_local std::array<std::uint8_t, 65536> out;
  const auto rebuilt = rebuild_blocked_tcp_bytes(p.Packet, out);
  if (rebuilt) {
    p.SetVerdictWithPacket(netfilter::NF_ACCEPT, *rebuilt);
    return true;
  }
  p.SetVerdict(netfilter::NF_DROP);
  return false;
}

}  // namespace nfqueue
