#include "verdict/urgent.h"

#include <gtest/gtest.h>

#include <string>

#include "packet/checksum.h"
#include "packet_builder.h"

namespace {

using packet_test::Bytes;
using packet_test::PacketBuilder;
using packet_test::Tcp;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Tcp kUrgentPshAck{.flags = 0x38, .urgent = 10};
const Tcp kPshAck{.flags = 0x18, .urgent = 0};

// Each row builds the packet twice: as received, and as it must leave (URG
// cleared, urgent pointer 0), the builder working out the checksums itself.
struct Row {
  const char* name;
  Bytes (*build)(const Tcp&);
};

Bytes v4(const Tcp& t) {
  return PacketBuilder().ipv4().tcp(t).payload(text("hello FLAXG{secret} bye")).build();
}
Bytes v6_options(const Tcp& t) {
  Tcp with = t;
  with.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  return PacketBuilder().ipv6().hop_by_hop().tcp(with).payload(text("hello FLA")).build();
}
// A pure ACK whose urgent pointer names a byte of a later segment.
Bytes v4_no_data(const Tcp& t) {
  Tcp ack = t;
  ack.flags = static_cast<std::uint8_t>(t.flags & ~0x08);
  ack.urgent = t.urgent == 0 ? 0 : 0x7fff;
  return PacketBuilder().ipv4().tcp(ack).build();
}
Bytes v4_in_v6(const Tcp& t) {
  return PacketBuilder().ipv6().ipv4().tcp(t).payload(text("xyz")).build();
}
Bytes v4_in_gre(const Tcp& t) {
  return PacketBuilder().ipv4().gre({.checksum = true}).ipv4().tcp(t).payload(text("odd")).build();
}

TEST(ClearUrgent, LeavesWithUrgClearedAndChecksumUpdated) {
  const Row rows[] = {{"ipv4", v4},
                      {"ipv6_hop_by_hop_tcp_options", v6_options},
                      {"ack_without_data_pointing_ahead", v4_no_data},
                      {"ipv4_in_ipv6", v4_in_v6},
                      {"ipv4_in_gre", v4_in_gre}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes received = r.build(kUrgentPshAck);
    const Bytes want = r.build(kPshAck);
    packet::PacketView view = packet_test::make_view(received);
    const packet::MutableBytes th = view.tcp_header();
    ASSERT_FALSE(th.empty());
    const std::uint16_t segment_sum_before = packet::checksum_fold(packet::checksum_add(
        0, view.bytes().subspan(static_cast<std::size_t>(th.data() - view.bytes().data()))));
    ASSERT_TRUE(verdict::clear_urgent(view, false));
    EXPECT_EQ(Bytes(view.bytes().begin(), view.bytes().end()), want);
    // The segment's own sum is unchanged, so a checksum of an enclosing layer
    // over it (GRE here) needs no update.
    EXPECT_EQ(
        packet::checksum_fold(packet::checksum_add(
            0, view.bytes().subspan(static_cast<std::size_t>(th.data() - view.bytes().data())))),
        segment_sum_before);
  }
}

// A checksum the kernel has not filled in holds the pseudo-header's sum only
// (what the stack leaves for the device); cleared, the segment gets a whole one.
TEST(ClearUrgent, ComputesAChecksumNotYetFilledIn) {
  const Row rows[] = {
      {"ipv4", v4}, {"ipv6_hop_by_hop_tcp_options", v6_options}, {"ipv4_in_ipv6", v4_in_v6}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes received = r.build(kUrgentPshAck);
    packet::PacketView probe = packet_test::make_view(received);
    const packet::Layer& ip = *probe.carrying_ip_layer();
    const packet::Layer& t = *probe.transport_layer();
    const packet::BytesView all = probe.bytes();
    const std::uint32_t segment_bytes = t.end - t.offset;
    const std::uint64_t pseudo =
        ip.type == packet::LayerType::ipv4
            ? packet::ipv4_pseudo_header_sum(all.subspan(ip.offset + 12, 4),
                                             all.subspan(ip.offset + 16, 4), 6,
                                             static_cast<std::uint16_t>(segment_bytes))
            : packet::ipv6_pseudo_header_sum(all.subspan(ip.offset + 8, 16),
                                             all.subspan(ip.offset + 24, 16), segment_bytes, 6);
    received = packet_test::with_be16(received, t.offset + 16, packet::checksum_fold(pseudo));

    packet::PacketView view = packet_test::make_view(received);
    ASSERT_TRUE(verdict::clear_urgent(view, true));
    EXPECT_EQ(Bytes(view.bytes().begin(), view.bytes().end()), r.build(kPshAck));
  }
}

TEST(ClearUrgent, LeavesEveryOtherPacketAlone) {
  const std::pair<const char*, Bytes> rows[] = {
      {"tcp_without_urg", v4(kPshAck)},
      // The urgent pointer means nothing without URG (RFC 9293 3.1).
      {"pointer_without_urg", v4({.flags = 0x18, .urgent = 10})},
      {"udp", PacketBuilder().ipv4().udp().payload(Bytes(20, 0xff)).build()},
      {"tcp_data_offset_beyond_data", packet_test::with_byte(v4(kUrgentPshAck), 20 + 12, 0xf0)},
      {"fragment", PacketBuilder().ipv4({.flags_fragment = 0x2000}).tcp(kUrgentPshAck).build()},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    packet::PacketView view = packet_test::make_view(bytes);
    EXPECT_FALSE(verdict::clear_urgent(view, false));
    EXPECT_EQ(Bytes(view.bytes().begin(), view.bytes().end()), bytes);
  }
}

}  // namespace
