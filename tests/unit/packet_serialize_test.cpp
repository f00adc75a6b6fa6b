#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "packet/packet_view.h"
#include "packet_builder.h"
#include "test_support.h"

namespace {

using packet::SerializeError;
using packet_test::appended;
using packet_test::Bytes;
using packet_test::filler;
using packet_test::make_view;
using packet_test::PacketBuilder;
using packet_test::reference_checksum;
using packet_test::truncated;
using packet_test::with_be16;
using packet_test::with_byte;
using test_support::from_hex;
using test_support::hex;

// Concatenates the hex strings of `parts` (one header each).
Bytes wire(std::initializer_list<const char*> parts) {
  std::string all;
  for (const char* p : parts) all += p;
  return from_hex(all);
}

// IPv4, TCP with No-Operation, No-Operation, Timestamps, 100 data bytes.
Bytes ipv4_tcp_timestamps() {
  Bytes b = {
      0x45, 0x00,              // version 4, IHL 5 | TOS 0
      0x00, 0x98,              // total length 152
      0x1c, 0x46,              // identification
      0x40, 0x00,              // DF, fragment offset 0
      0x40, 0x06,              // TTL 64 | protocol TCP
      0x00, 0x00,              // header checksum (not looked at)
      0xc0, 0x00, 0x02, 0x01,  // source 192.0.2.1
      0xc6, 0x33, 0x64, 0x02,  // destination 198.51.100.2
      0x9c, 0x40,              // source port 40000
      0x01, 0xbb,              // destination port 443
      0x01, 0x02, 0x03, 0x04,  // sequence number
      0x0a, 0x0b, 0x0c, 0x0d,  // acknowledgment number
      0x80, 0x18,              // data offset 8 | PSH ACK
      0x72, 0x10,              // window
      0x00, 0x00,              // checksum (not looked at)
      0x00, 0x00,              // urgent pointer
      0x01, 0x01,              // No-Operation, No-Operation
      0x08, 0x0a,              // Timestamps, length 10
      0x11, 0x22, 0x33, 0x44,  // TSval
      0x55, 0x66, 0x77, 0x88,  // TSecr
  };
  return appended(b, filler(100));
}

// IPv6 without extension headers, a 20-byte TCP header and 30 data bytes.
Bytes ipv6_tcp() {
  Bytes b = {
      0x6b, 0x81, 0x23, 0x45,  // version 6 | traffic class 0xb8 | flow label 0x12345
      0x00, 0x32,              // payload length 50
      0x06, 0x39,              // next header TCP | hop limit 57
      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,  // source 2001:db8::1
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  //
      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,  // destination 2001:db8::2
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  //
      0x00, 0x50,                                      // source port 80
      0xc3, 0x50,                                      // destination port 50000
      0xde, 0xad, 0xbe, 0xef,                          // sequence number
      0x00, 0x00, 0x00, 0x07,                          // acknowledgment number
      0x50, 0x10,                                      // data offset 5 | ACK
      0x01, 0x00,                                      // window
      0x00, 0x00,                                      // checksum (not looked at)
      0x00, 0x00,                                      // urgent pointer
  };
  return appended(b, filler(30));
}

packet_test::Tcp tcp_options(Bytes options) { return {.options = std::move(options)}; }

Bytes v4_tcp_with(const packet_test::Tcp& t) {
  return PacketBuilder().ipv4().tcp(t).payload(filler(10)).build();
}
Bytes v4_with_options(Bytes options) {
  return PacketBuilder().ipv4({.options = std::move(options)}).tcp().payload(filler(10)).build();
}

// Builder defaults (packet_builder.h): IPv4 192.0.2.1 -> 198.51.100.2, id
// 0x1c46, DF, TTL 64; IPv6 2001:db8::1 -> 2001:db8::2, hop limit 64; TCP
// 40000 -> 80, sequence 1, acknowledgment 0, PSH ACK, window 0xffff. The
// expected bytes below were worked out by hand from these inputs.
constexpr const char* kTcpDefaultHead = "9c4000500000000100000000";  // ports, seq, ack

struct SerializeCase {
  std::string name;
  Bytes input;
  Bytes expected;
};

std::vector<SerializeCase> serialize_cases() {
  return {
      {"ipv4_tcp_nop_nop_timestamps", ipv4_tcp_timestamps(),
       wire({"450000341c46400040063247c0000201c6336402",  // total length 52, checksum 0x3247
             "9c4001bb010203040a0b0c0d"                   // ports, sequence, acknowledgment
             "801972104efe0000",                          // data offset 8 | FIN PSH ACK
             "0101080a1122334455667788"})},               // options as received
      {"ipv6_plain", ipv6_tcp(),
       wire({"6b812345"  // traffic class, flow label kept
             "00140639"  // payload length 20, hop limit 57
             "20010db8000000000000000000000001"
             "20010db8000000000000000000000002",
             "0050c350deadbeef0000000750110100f2190000"})},
      {"ipv6_hop_by_hop_pad1_padn",
       PacketBuilder().ipv6().hop_by_hop({0}).tcp().payload(filler(10)).build(),
       wire({"60000000001c0040"  // payload length 28, next header 0
             "20010db8000000000000000000000001"
             "20010db8000000000000000000000002",
             "0600000103000000",  // next header TCP | Pad1 | PadN 3
             kTcpDefaultHead, "5019ffffb7c50000"})},
      {"ipv6_destination_options",
       PacketBuilder().ipv6().destination().tcp().payload(filler(10)).build(),
       wire({"60000000001c3c40"  // payload length 28, next header 60
             "20010db8000000000000000000000001"
             "20010db8000000000000000000000002",
             "0600010400000000",  // next header TCP | PadN 4
             kTcpDefaultHead, "5019ffffb7c50000"})},
      {"tcp_reserved_bits_zeroed_ns_kept",
       with_byte(v4_tcp_with({.flags = 0xf8, .urgent = 0x10}), 20 + 12, 0x5f),
       wire({"450000281c46400040063253c0000201c6336402", kTcpDefaultHead,
             "51f9ffff25130010"})},  // NS | CWR ECE URG FIN PSH ACK, urgent 16
      {"tcp_end_of_options_off_boundary_zero_filled",
       v4_tcp_with(tcp_options({2, 4, 5, 0xb4, 4, 2, 0, 0x7f})),
       wire({"450000301c4640004006324bc0000201c6336402", kTcpDefaultHead,
             "7019fffffb400000",     // data offset 7
             "020405b404020000"})},  // MSS, SACK permitted, End, a zero byte
      {"tcp_end_of_options_on_boundary_keeps_trailer",
       v4_tcp_with(tcp_options({1, 1, 1, 0, 0xde, 0xad, 0xbe, 0xef})),
       wire({"450000301c4640004006324bc0000201c6336402", kTcpDefaultHead,
             "7019ffff675c0000",     // data offset 7
             "01010100deadbeef"})},  // three NOP, End, trailer kept
      {"tcp_end_of_options_first",
       v4_tcp_with(tcp_options({0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77})),
       wire({"4500002c1c4640004006324fc0000201c6336402", kTcpDefaultHead,
             "6019ffff16ff0000",  // data offset 6
             "00000000"})},       // End and three zero bytes
      {"ipv4_router_alert_kept", v4_with_options({0x94, 4, 0, 0}),
       wire({"4600002c1c46400040069d4ac0000201c6336402"  // IHL 6
             "94040000",
             kTcpDefaultHead, "5019ffff27030000"})},
      {"ipv4_options_cut_after_end_of_options", v4_with_options({1, 0, 0xff, 0xff, 0x94, 4, 0, 0}),
       wire({"4600002c1c4640004006304fc0000201c6336402"  // IHL 6, from 7
             "01000000",                                 // NOP, End, padding
             kTcpDefaultHead, "5019ffff27030000"})},
      {"ipv4_40_byte_options_starting_with_end", v4_with_options(appended({0}, Bytes(39, 0x44))),
       wire({"4600002c1c4640004006314fc0000201c6336402"  // IHL 6, from 15
             "00000000",                                 // End, padding
             kTcpDefaultHead, "5019ffff27030000"})},
      {"ipv4_bytes_beyond_total_length_dropped",
       appended(PacketBuilder().ipv4().tcp().payload(filler(10)).build(), filler(6, 'A')),
       wire({"450000281c46400040063253c0000201c6336402", kTcpDefaultHead, "5019ffff27030000"})},
      {"ipv4_total_length_0",
       with_be16(PacketBuilder().ipv4().tcp().payload(filler(10)).build(), 2, 0),
       wire({"450000281c46400040063253c0000201c6336402",  // total length 40
             kTcpDefaultHead, "5019ffff27030000"})},
      {"ipv4_captured_shorter_than_total_length",
       truncated(PacketBuilder().ipv4().tcp().payload(filler(100)).build(), 20 + 20 + 4),
       wire({"450000281c46400040063253c0000201c6336402",  // total length 40, from 140
             kTcpDefaultHead, "5019ffff27030000"})},
      {"ipv4_in_ipv4",
       PacketBuilder()
           .ipv4()
           .ipv4({.id = 0x0102, .ttl = 9, .src = {10, 0, 0, 1}, .dst = {10, 0, 0, 2}})
           .tcp()
           .payload(filler(10))
           .build(),
       wire({"4500003c1c46400040043241c0000201c6336402",  // total length 60
             "450000280102400009065ccc0a0000010a000002",  // total length 40
             kTcpDefaultHead, "5019ffffff370000"})},      // checksum over the inner addresses
      {"ipv6_in_ipv4", PacketBuilder().ipv4().ipv6().tcp().payload(filler(10)).build(),
       wire({"450000501c46400040293208c0000201c6336402",  // total length 80
             "6000000000140640"                           // payload length 20
             "20010db8000000000000000000000001"
             "20010db8000000000000000000000002",
             kTcpDefaultHead, "5019ffffb7c50000"})},
  };
}

// What the rebuild does before it serialises: data removed, FIN and ACK set,
// SYN and RST cleared.
void empty_as_fin_ack(packet::PacketView& view) {
  view.clear_payload();
  view.set_tcp_flags(static_cast<std::uint8_t>((view.tcp_flags() & 0xe8) | 0x11));
}

// Every IPv4 header checksum and the TCP checksum over the carrying header's
// pseudo-header fold to zero.
void expect_checksums_fold_to_zero(const Bytes& out) {
  packet::PacketView again = make_view(out);
  ASSERT_EQ(again.decode_end(), packet::DecodeEnd::transport);
  for (const packet::Layer& l : again.layers()) {
    if (l.type == packet::LayerType::ipv4) {
      const Bytes header(out.begin() + l.offset, out.begin() + l.offset + l.header_bytes);
      EXPECT_EQ(reference_checksum({&header}), 0) << "IPv4 header at " << l.offset;
    }
  }
  const packet::Layer& ip = *again.carrying_ip_layer();
  const packet::Layer& tcp = *again.transport_layer();
  const Bytes segment(out.begin() + tcp.offset, out.end());
  Bytes pseudo;
  if (ip.type == packet::LayerType::ipv4) {
    pseudo.assign(out.begin() + ip.offset + 12, out.begin() + ip.offset + 20);
    pseudo.insert(pseudo.end(), {0, 6, 0, static_cast<std::uint8_t>(segment.size())});
  } else {
    pseudo.assign(out.begin() + ip.offset + 8, out.begin() + ip.offset + 40);
    pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(segment.size()), 0, 0, 0, 6});
  }
  EXPECT_EQ(reference_checksum({&pseudo, &segment}), 0) << "TCP checksum";
}

void PrintTo(const SerializeCase& c, std::ostream* os) { *os << c.name; }

class Serialize : public testing::TestWithParam<SerializeCase> {};

TEST_P(Serialize, WritesHeadersBack) {
  const SerializeCase& c = GetParam();
  SCOPED_TRACE("input " + hex(c.input));
  packet::PacketView view = make_view(c.input);
  empty_as_fin_ack(view);
  // A buffer of the received size always suffices; the bytes land at its end.
  Bytes out(c.input.size(), 0xee);
  const auto written = view.serialize(out);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->data() + written->size(), out.data() + out.size());
  const Bytes got(written->begin(), written->end());
  EXPECT_EQ(hex(got), hex(c.expected));
  expect_checksums_fold_to_zero(got);

  packet::PacketView again = make_view(got);
  EXPECT_TRUE(again.transport_payload().empty());
  EXPECT_EQ(again.tcp_flags() & 0x17, 0x11);  // FIN ACK, no SYN, no RST
}

TEST_P(Serialize, FailsWithoutRoomAndFitsExactly) {
  const SerializeCase& c = GetParam();
  packet::PacketView view = make_view(c.input);
  empty_as_fin_ack(view);
  Bytes out(c.expected.size() - 1);
  const auto too_small = view.serialize(out);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error(), SerializeError::no_space);
  out.resize(c.expected.size());
  const auto written = view.serialize(out);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->size(), out.size());
}

INSTANTIATE_TEST_SUITE_P(Rebuild, Serialize, testing::ValuesIn(serialize_cases()),
                         test_support::CaseName{});

// Valid packets with their payload kept come out byte for byte as received.
TEST(Serialize, UnchangedValidPacketIsReproduced) {
  const std::vector<std::pair<const char*, Bytes>> rows = {
      {"ipv4_tcp_odd_payload",
       PacketBuilder().ipv4().tcp(tcp_options({2, 4, 5, 0xb4})).payload(filler(101)).build()},
      {"ipv6_hop_by_hop_destination",
       PacketBuilder().ipv6().hop_by_hop().destination().tcp().payload(filler(33)).build()},
      {"ipv4_in_ipv6", PacketBuilder().ipv6().ipv4().tcp().payload(filler(7)).build()},
      {"ipv4_in_ipv4_in_ipv4", PacketBuilder().ipv4().ipv4().ipv4().tcp().build()},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    packet::PacketView view = make_view(bytes);
    Bytes out(bytes.size());
    const auto written = view.serialize(out);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(hex(Bytes(written->begin(), written->end())), hex(bytes));
  }
}

TEST(Serialize, LayersWithoutWireForm) {
  const std::vector<std::pair<const char*, Bytes>> rows = {
      {"routing_header", PacketBuilder().ipv6().routing(0, 2).tcp().payload(filler(10)).build()},
      {"routing_header_type_253",
       PacketBuilder().ipv6().routing(253, 1).destination().tcp().payload(filler(10)).build()},
      {"ah", PacketBuilder().ipv4().ah().tcp().payload(filler(10)).build()},
      {"tcp_option_length_1", v4_tcp_with(tcp_options({1, 1, 8, 1}))},
      {"tcp_option_beyond_area", v4_tcp_with(tcp_options({1, 1, 2, 4}))},
      {"tcp_option_without_length_byte", v4_tcp_with(tcp_options({1, 1, 1, 8}))},
      {"tcp_data_offset_3", with_byte(v4_tcp_with({}), 20 + 12, 0x30)},
      {"gre", PacketBuilder().ipv4().gre().ipv4().tcp().payload(filler(10)).build()},
      {"ethernet_vlan_in_gre",
       PacketBuilder().ipv4().gre().ethernet().vlan().ipv4().tcp().payload(filler(10)).build()},
      {"etherip", PacketBuilder().ipv4().etherip().ethernet().ipv4().tcp().build()},
      {"mpls", PacketBuilder().ipv4().mpls().ipv4().tcp().payload(filler(10)).build()},
      {"udp", PacketBuilder().ipv4().udp().payload(filler(10)).build()},
      {"no_transport", PacketBuilder().ipv4().header(1, filler(8)).build()},
      {"malformed", truncated(PacketBuilder().ipv6().tcp().build(), 30)},
      // Hop-by-hop Jumbo Payload option of 70000 and Payload Length 0.
      {"jumbogram", with_be16(PacketBuilder()
                                  .ipv6()
                                  .hop_by_hop({0xc2, 4, 0x00, 0x01, 0x11, 0x70})
                                  .tcp()
                                  .payload(filler(10))
                                  .build(),
                              4, 0)},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    packet::PacketView view = make_view(bytes);
    view.clear_payload();
    Bytes out(bytes.size() + 100);
    const auto written = view.serialize(out);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), SerializeError::no_wire_form);
  }
}

}  // namespace
