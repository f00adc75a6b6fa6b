// flow_report.h
// The flow of a blocked packet for its BLOCKED line under --report-flow: the
// direction, the queue, the transport protocol, the addresses of the IP header
// that carries the judged transport header (the innermost) and the ports.
// Built on the queue thread, only for a blocked packet, into the caller's
// buffer: nothing is allocated. Reads the packet's bytes, borrowed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "packet/packet_view.h"

namespace worker {

struct FlowFields {
  bool is_input = true;
  std::uint16_t queue = 0;
  std::uint8_t protocol = 0;  // IP protocol number of the transport header
  bool ipv6 = false;
  std::array<std::uint8_t, 16> src{};  // IPv4: the first 4 bytes
  std::array<std::uint8_t, 16> dst{};
  bool has_ports = false;
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
};

// The flow of `p`, or false when it has no transport layer or the IP header
// that carries it is cut short.
bool flow_of(packet::PacketView& p, bool is_input, std::uint16_t queue, FlowFields& out) noexcept;

// Room for the longest text: two RFC 5952 IPv6 addresses of 45 bytes and
// every field at its widest.
inline constexpr std::size_t kFlowTextBytes = 192;

// " dir=<input|output> queue=<n> proto=<name|n> src=<a> dst=<a>[ sport=<n>
// dport=<n>]", written into `buf`; the returned view points into it.
std::string_view format_flow(const FlowFields& f, std::span<char, kFlowTextBytes> buf) noexcept;

// "tcp", "udp", "sctp", "dccp", "udplite", "icmp", "icmpv6", or null for a
// protocol reported by its number.
const char* protocol_name(std::uint8_t protocol) noexcept;

}  // namespace worker
