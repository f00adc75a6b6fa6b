#include "verdict/tcp_rebuild.h"

#include <array>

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

namespace {

// The packet given back is never longer than the received one, which the
// copy range bounds.
packet::MutableBytes write_back_buffer() noexcept {
  thread_local std::array<std::uint8_t, 65536> out;
  return out;
}

bool accept_with(netfilter::NFPacket& p,
                 const std::expected<packet::BytesView, packet::SerializeError>& bytes) {
  if (bytes) {
    p.set_verdict_with_packet(netfilter::Verdict::accept, *bytes);
    return true;
  }
  p.set_verdict(netfilter::Verdict::drop);
  return false;
}

}  // namespace

bool accept_written_back(netfilter::NFPacket& p) {
  return accept_with(p, p.view.serialize(write_back_buffer()));
}

bool rebuild_blocked_tcp(netfilter::NFPacket& p) {
  return accept_with(p, rebuild_blocked_tcp_bytes(p.view, write_back_buffer()));
}

}  // namespace verdict
