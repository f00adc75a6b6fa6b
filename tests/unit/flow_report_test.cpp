// The flow fields of a BLOCKED line under --report-flow: what each transport
// and each carrying IP header gives, and the text's exact form.
#include "worker/flow_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet_builder.h"

namespace {

using packet_test::Bytes;
using packet_test::Ipv4;
using packet_test::Ipv6;
using packet_test::PacketBuilder;

std::string flow_text(const Bytes& b, bool is_input = true, std::uint16_t queue = 1000) {
  packet::PacketView v = packet_test::make_view(b);
  worker::FlowFields f;
  if (!worker::flow_of(v, is_input, queue, f)) return "(none)";
  std::array<char, worker::kFlowTextBytes> buf;
  return std::string(worker::format_flow(f, buf));
}

TEST(FlowReport, EachTransportAndAddressFamily) {
  const Bytes data{'x', 'y'};
  Ipv6 v6;
  // 2001:db8::1:0:0:1 -> RFC 5952 keeps the longest zero run for "::".
  v6.src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  v6.dst = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
  struct Case {
    const char* name;
    Bytes packet;
    bool is_input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ipv4 tcp", PacketBuilder().ipv4().tcp().payload(data).build(), true,
       " dir=input queue=1000 proto=tcp src=192.0.2.1 dst=198.51.100.2 sport=40000 dport=80"},
      {"ipv4 udp outgoing", PacketBuilder().ipv4().udp(5353, 53).payload(data).build(), false,
       " dir=output queue=1000 proto=udp src=192.0.2.1 dst=198.51.100.2 sport=5353 dport=53"},
      {"ipv6 tcp", PacketBuilder().ipv6(v6).tcp().payload(data).build(), true,
       " dir=input queue=1000 proto=tcp src=2001:db8::1:0:0:1 dst=fe80::a sport=40000 dport=80"},
      {"ipv6 udplite", PacketBuilder().ipv6().udplite().payload(data).build(), true,
       " dir=input queue=1000 proto=udplite src=2001:db8::1 dst=2001:db8::2 sport=5000 "
       "dport=5001"},
      {"sctp", PacketBuilder().ipv4().sctp().payload(data).build(), true,
       " dir=input queue=1000 proto=sctp src=192.0.2.1 dst=198.51.100.2 sport=2905 dport=2905"},
      // A protocol without a name is given by its number; RDP's ports are one
      // byte each.
      {"rdp", PacketBuilder().ipv4().rdp().payload(data).build(), true,
       " dir=input queue=1000 proto=27 src=192.0.2.1 dst=198.51.100.2 sport=10 dport=20"},
      // Encapsulated: the addresses of the IP header that carries the judged
      // transport header, not the outer one.
      {"ipv6 in ipv4",
       PacketBuilder().ipv4(Ipv4{.src = {10, 0, 0, 1}}).ipv6().udp(1, 2).payload(data).build(),
       true, " dir=input queue=1000 proto=udp src=2001:db8::1 dst=2001:db8::2 sport=1 dport=2"},
      {"ipv4 in gre in ipv6",
       PacketBuilder().ipv6().gre().ipv4(Ipv4{.src = {10, 9, 8, 7}}).tcp().payload(data).build(),
       true, " dir=input queue=1000 proto=tcp src=10.9.8.7 dst=198.51.100.2 sport=40000 dport=80"},
      // Nothing to report without a transport header.
      {"icmp", PacketBuilder().ipv4().header(1, Bytes{8, 0, 0, 0, 0, 0, 0, 0}).build(), true,
       "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flow_text(c.packet, c.is_input), c.want);
  }
}

TEST(FlowReport, TextWithoutPortsAndAtItsWidest) {
  std::array<char, worker::kFlowTextBytes> buf;
  worker::FlowFields f;
  f.is_input = false;
  f.queue = 65535;
  f.protocol = 58;
  f.ipv6 = true;
  f.src = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  f.dst = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(worker::format_flow(f, buf),
            " dir=output queue=65535 proto=icmpv6 src=fe80::1 dst=fe80::2");
  // The longest text still fits whole.
  f.protocol = 253;
  f.has_ports = true;
  f.sport = f.dport = 65535;
  f.src = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.dst = f.src;
  const std::string all8 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  EXPECT_EQ(worker::format_flow(f, buf), " dir=output queue=65535 proto=253 src=" + all8 +
                                              " dst=" + all8 + " sport=65535 dport=65535");
  for (int p : {6, 17, 33, 132, 136, 1, 58}) {
    EXPECT_NE(worker::protocol_name(static_cast<std::uint8_t>(p)), nullptr) << p;
  }
  EXPECT_EQ(worker::protocol_name(27), nullptr);
}

}  // namespace
