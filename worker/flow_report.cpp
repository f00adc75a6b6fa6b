/*
 * Turns a judged packet into one line of text in two steps: the packet's headers are copied into a
 * plain record, then the record is printed into a buffer the caller owns. The record holds copies,
 * so printing no longer needs the packet. Nothing is shared between calls.
 */
#include "worker/flow_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "packet/bytes.h"

namespace worker {

// Null makes format_flow print the number instead: protocol 27 comes out as "proto=27".
const char* protocol_name(std::uint8_t protocol) noexcept {
  switch (protocol) {
    case IPPROTO_TCP:
      return "tcp";
    case IPPROTO_UDP:
      return "udp";
    case IPPROTO_SCTP:
      return "sctp";
    case IPPROTO_DCCP:
      return "dccp";
    case IPPROTO_UDPLITE:
      return "udplite";
    case IPPROTO_ICMP:
      return "icmp";
    case IPPROTO_ICMPV6:
      return "icmpv6";
    default:
      return nullptr;
  }
}

bool flow_of(packet::PacketView& p, bool is_input, std::uint16_t queue, FlowFields& out) noexcept {
  const packet::Layer* t = p.transport_layer();
  const packet::Layer* ip = p.carrying_ip_layer();
  if (t == nullptr || ip == nullptr) return false;
  const packet::BytesView b = p.bytes();
  // Clears whatever an earlier packet left in a reused record. The return above leaves `out`
  // untouched; the one below leaves it partly filled, so use it only on true.
  out = FlowFields{};
  out.is_input = is_input;
  out.queue = queue;
  out.ipv6 = ip->type == packet::LayerType::ipv6;
  const std::size_t src = out.ipv6 ? 8 : 12;
  const std::size_t len = out.ipv6 ? 16 : 4;
  // Both addresses must lie within the bytes held: 12 + 2 * 4 = 20 for IPv4, 8 + 2 * 16 = 40 for
  // IPv6, counted from the header's start.
  if (ip->offset + src + 2 * len > b.size()) return false;
  std::memcpy(out.src.data(), b.data() + ip->offset + src, len);
  std::memcpy(out.dst.data(), b.data() + ip->offset + src + len, len);
  // The transport header's own bytes: its data ends at t->end.
  const std::size_t th = t->offset;
  const std::size_t th_end = std::min<std::size_t>(t->end, b.size());
  switch (p.transport_kind()) {
    case packet::TransportKind::tcp:
      out.protocol = IPPROTO_TCP;
      break;
    case packet::TransportKind::udp:
      out.protocol = IPPROTO_UDP;
      break;
    case packet::TransportKind::udplite:
      out.protocol = IPPROTO_UDPLITE;
      break;
    case packet::TransportKind::sctp:
      out.protocol = IPPROTO_SCTP;
      break;
    case packet::TransportKind::rdp:
      // RFC 908: one byte each, after the flags and the header length.
      out.protocol = 27;
      // A header cut before its ports still gives a flow, with has_ports left false.
      if (th + 4 <= th_end) {
        out.has_ports = true;
        out.sport = b[th + 2];
        out.dport = b[th + 3];
      }
      // Returns here so that the 16-bit read below does not overwrite the one-byte ports.
      return true;
  }
  // TCP, UDP, UDP-Lite and SCTP all begin with the two 16-bit ports.
  if (th + 4 <= th_end) {
    out.has_ports = true;
    out.sport = packet::load_be16(b, th);
    out.dport = packet::load_be16(b, th + 2);
  }
  return true;
}

std::string_view format_flow(const FlowFields& f, std::span<char, kFlowTextBytes> buf) noexcept {
  char src[INET6_ADDRSTRLEN];
  char dst[INET6_ADDRSTRLEN];
  const int family = f.ipv6 ? AF_INET6 : AF_INET;
  if (inet_ntop(family, f.src.data(), src, sizeof src) == nullptr) src[0] = '\0';
  if (inet_ntop(family, f.dst.data(), dst, sizeof dst) == nullptr) dst[0] = '\0';
  // Fits the longest value, "255", and its terminator.
  char proto[4];
  const char* name = protocol_name(f.protocol);
  if (name == nullptr) {
    std::snprintf(proto, sizeof proto, "%u", static_cast<unsigned>(f.protocol));
    name = proto;
  }
  int n = std::snprintf(buf.data(), buf.size(), " dir=%s queue=%u proto=%s src=%s dst=%s",
                        f.is_input ? "input" : "output", static_cast<unsigned>(f.queue), name, src,
                        dst);
  if (n < 0) return {};
  // snprintf returns the length it wanted, not what it wrote, so the clamp keeps `used` inside the
  // buffer.
  std::size_t used = std::min(static_cast<std::size_t>(n), buf.size() - 1);
  if (f.has_ports) {
    n = std::snprintf(buf.data() + used, buf.size() - used, " sport=%u dport=%u",
                      static_cast<unsigned>(f.sport), static_cast<unsigned>(f.dport));
    if (n > 0) used = std::min(used + static_cast<std::size_t>(n), buf.size() - 1);
  }
  return {buf.data(), used};
}

}  // namespace worker
