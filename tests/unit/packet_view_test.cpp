#include "packet/packet_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "packet_builder.h"
#include "test_support.h"

namespace {

using packet::DecodeEnd;
using packet::LayerType;
using packet::TransportKind;
using packet_test::appended;
using packet_test::Bytes;
using packet_test::filler;
using packet_test::make_view;
using packet_test::PacketBuilder;
using packet_test::truncated;
using packet_test::with_be16;
using packet_test::with_byte;

// Lengths of headers without options, in bytes. Rows add them up to get offsets, so TCP data
// behind a plain IPv4 header starts at 20 + 20 = 40. They also serve as bases for patching: kV4 +
// 12 is the Data Offset byte of a TCP header that follows a plain IPv4 header.
constexpr std::size_t kV4 = 20;
constexpr std::size_t kV6 = 40;
constexpr std::size_t kTcp = 20;
constexpr std::size_t kUdp = 8;

// One row of a decode table. The defaults describe a packet without a transport layer, so a row
// for such a packet needs just a name, its bytes and the expected end.
struct DecodeCase {
  std::string name;
  Bytes bytes;
  DecodeEnd end;
  // Without a value the test requires transport_layer() to be null, which covers both the
  // malformed and the no_transport ends.
  std::optional<TransportKind> kind = std::nullopt;
  std::size_t payload_offset = 0;  // checked only for a non-empty payload
  // Compared even when it is 0, so a row that leaves it out asserts that the payload is empty.
  std::size_t payload_bytes = 0;
  // Whether a raw payload layer must follow the transport layer. In these tables that holds for
  // TCP with data and well-formed options; UDP rows, empty payloads and TCP rows with broken
  // options expect none.
  bool raw_payload = false;
};

// Builds a row that must reach a transport layer with data. The offset counts from the first byte
// of the outermost header, and raw has to be passed as true for TCP rows that expect the extra
// layer.
DecodeCase transport(std::string name, Bytes b, TransportKind kind, std::size_t off, std::size_t n,
                     bool raw = false) {
  return {std::move(name), std::move(b), DecodeEnd::transport, kind, off, n, raw};
}

// A transport layer whose payload is empty (a transport header too short for
// itself, or a length that leaves nothing).
DecodeCase empty_payload(std::string name, Bytes b, TransportKind kind) {
  // Offset, size and raw flag keep their defaults, so the test demands a transport layer with zero
  // payload bytes and no raw payload layer.
  return {std::move(name), std::move(b), DecodeEnd::transport, kind};
}

// Leaves kind unset, so reaching a transport layer by mistake fails the row even if the payload
// happens to be empty.
DecodeCase ends(std::string name, Bytes b, DecodeEnd end) {
  return {std::move(name), std::move(b), end};
}

// Shared payload of most rows. With two 20-byte headers it gives a packet of 140 bytes, the figure
// to start from when reading the rows that patch a length field or truncate.
const Bytes kData = filler(100);

// Leaving the payload out gives the 100 bytes of kData, whereas passing {} gives an empty vector
// and so a packet that ends with its TCP header.
Bytes v4_tcp(const Bytes& payload = kData, packet_test::Tcp t = {}) {
  return PacketBuilder().ipv4().tcp(t).payload(payload).build();
}
// Options lengthen the IPv4 header. The rows pass four bytes, which raises the IHL from 5 to 6 and
// moves the TCP header from offset 20 to 24.
Bytes v4_with_options(const Bytes& options) {
  return PacketBuilder().ipv4({.options = options}).tcp().payload(kData).build();
}
// The rows pass option lists that are multiples of four bytes, so the payload moves by exactly
// that much: 4 option bytes put it at kV4 + 24, 12 put it at kV4 + 32.
Bytes tcp_with_options(const Bytes& options) { return v4_tcp(kData, {.options = options}); }
Bytes v4_udp(const Bytes& payload = filler(50)) {
  return PacketBuilder().ipv4().udp().payload(payload).build();
}
// The flags and the header length are chosen independently, which lets rows pair flags with a
// length that does not suit them, such as SYN with 18 bytes.
Bytes v4_rdp(std::uint8_t flags, std::size_t header_bytes, std::size_t n = 10) {
  return PacketBuilder().ipv4().rdp(flags, header_bytes).payload(filler(n)).build();
}
Bytes v6_tcp(const Bytes& payload = kData) {
  return PacketBuilder().ipv6().tcp().payload(payload).build();
}
// Places hand-written bytes behind an IPv4 header as the last thing in the packet. An empty header
// leaves an IP header that announces a protocol but has no data after it.
Bytes v4_carrying(std::uint8_t protocol, Bytes header) {
  return PacketBuilder().ipv4().header(protocol, std::move(header)).build();
}
// The IPv6 counterpart: protocol becomes the Next Header value, so extension headers can be given
// byte by byte, for example a destination options header cut to a single byte.
Bytes v6_carrying(std::uint8_t protocol, Bytes header) {
  return PacketBuilder().ipv6().header(protocol, std::move(header)).build();
}

// Hop-by-hop header holding a Jumbo Payload option (RFC 2675) of `value`, in
// front of TCP, with the IPv6 Payload Length set to `payload_length`.
Bytes jumbogram(std::uint32_t value, std::uint16_t payload_length, std::uint8_t option_bytes = 4) {
  // The option is its type, its length and then the value. With the normal 4 value bytes it takes
  // 6 bytes, which together with the 2 leading bytes fills one 8-byte hop-by-hop header.
  Bytes option{0xc2, option_bytes};
  for (std::uint8_t i = 0; i < option_bytes; ++i) {
    // Writes the value most significant byte first. For 70000, which is 0x11170, four bytes give
    // 00 01 11 70 and three give 01 11 70, so the 3-byte row carries the same number under a wrong
    // option length.
    option.push_back(static_cast<std::uint8_t>(value >> (8 * (option_bytes - 1 - i))));
  }
  // Payload Length sits at byte 4 and is patched after the build, replacing the builder's own
  // value. The bytes really present behind the IPv6 header number 8 + 20 + 100 = 128, which is the
  // figure one row uses to combine a jumbo option with a fitting Payload Length.
  return with_be16(PacketBuilder().ipv6().hop_by_hop(option).tcp().payload(kData).build(), 4,
                   payload_length);
}

// Patches address fields by offset from the start of the packet: byte 0 holds the IHL, bytes 2 and
// 3 the Total Length, bytes 6 and 7 the fragment fields. A first byte of 0x4f claims a 60-byte
// header against a Total Length of 40, and a cut at 22 bytes leaves less than the 24 that an IHL
// of 6 needs. Both fragment rows end without a transport although TCP bytes are present, since a
// fragment need not hold a usable transport header.
std::vector<DecodeCase> ipv4_cases() {
  // A UDP packet without data, 28 bytes long. Cutting it to 27 leaves 7 bytes of UDP header, one
  // short.
  const Bytes udp0 = v4_udp({});
  // A broken header has different outcomes by protocol. TCP, UDP and SCTP still count as
  // transports but with an empty payload, while UDP-Lite and RDP end as no_transport. Broken TCP
  // options keep the 100 payload bytes and lose the raw layer. UDP lengths are clipped: 500 over
  // 50 bytes gives 50, 18 gives 10, and 5 is below the header size and gives none. RDP is
  // stricter: a data length of 11 over 10 bytes is refused, while 10 over 15 bounds the payload.
  return {
      transport("ipv4_tcp", v4_tcp(), TransportKind::tcp, kV4 + kTcp, 100, true),
      empty_payload("ipv4_tcp_without_data", v4_tcp({}), TransportKind::tcp),
      transport("ipv4_total_length_0_means_data_length", with_be16(v4_tcp(), 2, 0),
                TransportKind::tcp, kV4 + kTcp, 100, true),
      ends("ipv4_shorter_than_20", truncated(v4_tcp(), 19), DecodeEnd::malformed),
      ends("ipv4_total_length_19", with_be16(v4_tcp(), 2, 19), DecodeEnd::malformed),
      ends("ipv4_ihl_4", with_byte(v4_tcp(), 0, 0x44), DecodeEnd::malformed),
      ends("ipv4_ihl_beyond_total_length", with_byte(v4_tcp({}), 0, 0x4f), DecodeEnd::malformed),
      transport("ipv4_bytes_beyond_total_length_cut", appended(v4_tcp(), filler(7, 'A')),
                TransportKind::tcp, kV4 + kTcp, 100, true),
      transport("ipv4_data_shorter_than_total_length", truncated(v4_tcp(), kV4 + kTcp + 30),
                TransportKind::tcp, kV4 + kTcp, 30, true),
      ends("ipv4_data_shorter_than_ihl", truncated(v4_with_options({0x94, 4, 0, 0}), 22),
           DecodeEnd::malformed),
      transport("ipv4_router_alert_option", v4_with_options({0x94, 4, 0, 0}), TransportKind::tcp,
                kV4 + 4 + kTcp, 100, true),
      transport("ipv4_nop_and_end_of_options_then_junk", v4_with_options({1, 0, 0xff, 0xff}),
                TransportKind::tcp, kV4 + 4 + kTcp, 100, true),
      ends("ipv4_option_length_2", v4_with_options({0x07, 2, 0, 0}), DecodeEnd::malformed),
      ends("ipv4_option_beyond_header", v4_with_options({0x44, 8, 0, 0}), DecodeEnd::malformed),
      ends("ipv4_option_without_length_byte", v4_with_options({1, 1, 1, 0x44}),
           DecodeEnd::malformed),
      ends("ipv4_more_fragments", with_be16(v4_tcp(), 6, 0x2000), DecodeEnd::no_transport),
      ends("ipv4_fragment_offset", with_be16(v4_tcp(), 6, 0x0010), DecodeEnd::no_transport),
      ends("ipv4_without_data", v4_carrying(6, {}), DecodeEnd::no_transport),
      ends("ipv4_icmp", v4_carrying(1, {8, 0, 0xf7, 0xff, 0, 0, 0, 0}), DecodeEnd::no_transport),
      ends("ipv4_esp", v4_carrying(50, filler(16)), DecodeEnd::no_transport),
      ends("ipv4_unknown_protocol", v4_carrying(253, filler(16)), DecodeEnd::no_transport),
      // TCP (RFC 9293).
      transport("tcp_nop_nop_timestamps", tcp_with_options({1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}),
                TransportKind::tcp, kV4 + 32, 100, true),
      empty_payload("tcp_data_offset_3", with_byte(v4_tcp(), kV4 + 12, 0x30), TransportKind::tcp),
      empty_payload("tcp_data_offset_15_in_40_bytes", with_byte(v4_tcp(filler(20)), kV4 + 12, 0xf0),
                    TransportKind::tcp),
      empty_payload("tcp_shorter_than_20", truncated(v4_tcp({}), kV4 + 19), TransportKind::tcp),
      transport("tcp_end_of_options_then_junk", tcp_with_options({0, 0xff, 0xff, 0xff}),
                TransportKind::tcp, kV4 + 24, 100, true),
      transport("tcp_option_length_1", tcp_with_options({1, 1, 8, 1}), TransportKind::tcp, kV4 + 24,
                100, false),
      transport("tcp_option_beyond_area", tcp_with_options({2, 8, 5, 0xb4}), TransportKind::tcp,
                kV4 + 24, 100, false),
      transport("tcp_option_without_length_byte", tcp_with_options({1, 1, 1, 2}),
                TransportKind::tcp, kV4 + 24, 100, false),
      // UDP (RFC 768), UDP-Lite, SCTP.
      transport("udp", v4_udp(), TransportKind::udp, kV4 + kUdp, 50),
      transport("udp_length_0_takes_all_data", with_be16(v4_udp(), kV4 + 4, 0), TransportKind::udp,
                kV4 + kUdp, 50),
      empty_payload("udp_length_5", with_be16(v4_udp(), kV4 + 4, 5), TransportKind::udp),
      transport("udp_length_beyond_data", with_be16(v4_udp(), kV4 + 4, 500), TransportKind::udp,
                kV4 + kUdp, 50),
      transport("udp_length_shorter_than_data", with_be16(v4_udp(), kV4 + 4, kUdp + 10),
                TransportKind::udp, kV4 + kUdp, 10),
      empty_payload("udp_shorter_than_8", truncated(udp0, kV4 + 7), TransportKind::udp),
      transport("udplite_ignores_coverage",
                with_be16(PacketBuilder().ipv4().udplite().payload(filler(30)).build(), kV4 + 4, 8),
                TransportKind::udplite, kV4 + kUdp, 30),
      ends("udplite_shorter_than_8", truncated(PacketBuilder().ipv4().udplite().build(), kV4 + 7),
           DecodeEnd::no_transport),
      transport("sctp_payload_starts_at_first_chunk",
                PacketBuilder().ipv4().sctp().payload(filler(40)).build(), TransportKind::sctp,
                kV4 + 12, 40),
      empty_payload("sctp_shorter_than_12",
                    truncated(PacketBuilder().ipv4().sctp().build(), kV4 + 11),
                    TransportKind::sctp),
      // RDP (RFC 908): flags SYN 0x80, ACK 0x40, EACK 0x20.
      transport("rdp", v4_rdp(0x40, 18), TransportKind::rdp, kV4 + 18, 10),
      transport("rdp_data_length_bounds_payload", with_be16(v4_rdp(0x40, 18, 15), kV4 + 4, 10),
                TransportKind::rdp, kV4 + 18, 10),
      transport("rdp_syn_header_24", v4_rdp(0x80, 24), TransportKind::rdp, kV4 + 24, 10),
      ends("rdp_syn_header_18", v4_rdp(0x80, 18), DecodeEnd::no_transport),
      ends("rdp_header_16", v4_rdp(0x40, 16), DecodeEnd::no_transport),
      ends("rdp_eack_header_20", v4_rdp(0x60, 20), DecodeEnd::no_transport),
      transport("rdp_eack_header_22", v4_rdp(0x60, 22), TransportKind::rdp, kV4 + 22, 10),
      ends("rdp_header_beyond_data", truncated(v4_rdp(0x40, 18, 0), kV4 + 17),
           DecodeEnd::no_transport),
      ends("rdp_data_length_beyond_data", with_be16(v4_rdp(0x40, 18), kV4 + 4, 11),
           DecodeEnd::no_transport),
  };
}

std::vector<DecodeCase> ipv6_cases() {
  const Bytes hbh_tcp = PacketBuilder().ipv6().hop_by_hop().tcp().payload(kData).build();
  const Bytes dst_tcp = PacketBuilder().ipv6().destination().tcp().payload(kData).build();
  return {
      transport("ipv6_tcp", v6_tcp(), TransportKind::tcp, kV6 + kTcp, 100, true),
      ends("ipv6_shorter_than_40", truncated(v6_tcp(), 39), DecodeEnd::malformed),
      transport("ipv6_bytes_beyond_payload_length_cut", appended(v6_tcp(), filler(9, 'A')),
                TransportKind::tcp, kV6 + kTcp, 100, true),
      transport("ipv6_data_shorter_than_payload_length", truncated(v6_tcp(), kV6 + kTcp + 1),
                TransportKind::tcp, kV6 + kTcp, 1, true),
      ends("ipv6_payload_length_0", with_be16(v6_tcp(), 4, 0), DecodeEnd::no_transport),
      ends("ipv6_without_data", v6_carrying(6, {}), DecodeEnd::no_transport),
      transport("ipv6_hop_by_hop_destination_tcp",
                PacketBuilder().ipv6().hop_by_hop().destination().tcp().payload(kData).build(),
                TransportKind::tcp, kV6 + 8 + 8 + kTcp, 100, true),
      transport("hop_by_hop_pad1_and_padn",
                PacketBuilder().ipv6().hop_by_hop({0, 0}).tcp().payload(kData).build(),
                TransportKind::tcp, kV6 + 8 + kTcp, 100, true),
      // The builder pads the empty options area with PadN 1 4 0 0 0 0.
      ends("hop_by_hop_option_beyond_header", with_byte(hbh_tcp, kV6 + 3, 5), DecodeEnd::malformed),
      ends("destination_option_beyond_header", with_byte(dst_tcp, kV6 + 3, 5),
           DecodeEnd::malformed),
      ends("destination_header_beyond_data", with_byte(dst_tcp, kV6 + 1, 20), DecodeEnd::malformed),
      ends("hop_by_hop_header_beyond_payload_length", with_be16(hbh_tcp, 4, 4),
           DecodeEnd::malformed),
      ends("extension_header_of_1_byte", v6_carrying(60, {6}), DecodeEnd::malformed),
      // Routing headers with Segments Left 0 are walked by their length
      // whatever their layout: Linux skips them.
      transport("routing_type_0_walked",
                PacketBuilder().ipv6().routing(0, 2).tcp().payload(kData).build(),
                TransportKind::tcp, kV6 + 24 + kTcp, 100, true),
      transport("routing_type_0_length_16",
                PacketBuilder().ipv6().routing(0, 1).tcp().payload(kData).build(),
                TransportKind::tcp, kV6 + 16 + kTcp, 100, true),
      transport("routing_type_1", PacketBuilder().ipv6().routing(1, 0).udp().payload(kData).build(),
                TransportKind::udp, kV6 + 8 + kUdp, 100),
      transport("routing_type_253_then_destination",
                PacketBuilder().ipv6().routing(253, 3).destination().udp().payload(kData).build(),
                TransportKind::udp, kV6 + 32 + 8 + kUdp, 100),
      ends("routing_header_beyond_data",
           with_byte(PacketBuilder().ipv6().routing(1, 0).udp().build(), kV6 + 1, 2),
           DecodeEnd::malformed),
      // Fragments (offset or M set) are not walked; an atomic fragment
      // (RFC 6946) is a whole packet, which Linux delivers at once.
      ends("first_fragment", PacketBuilder().ipv6().fragment(0x0001).tcp().payload(kData).build(),
           DecodeEnd::no_transport),
      ends("last_fragment", PacketBuilder().ipv6().fragment(0x0010).tcp().payload(kData).build(),
           DecodeEnd::no_transport),
      transport("atomic_fragment", PacketBuilder().ipv6().fragment(0).tcp().payload(kData).build(),
                TransportKind::tcp, kV6 + 8 + kTcp, 100, true),
      transport("atomic_fragment_reserved_bits",
                PacketBuilder().ipv6().fragment(0x0006).tcp().payload(kData).build(),
                TransportKind::tcp, kV6 + 8 + kTcp, 100, true),
      ends("second_fragment_header",
           PacketBuilder().ipv6().fragment(0).destination().fragment(0).tcp().build(),
           DecodeEnd::malformed),
      ends("fragment_header_in_a_jumbogram",
           with_be16(PacketBuilder()
                         .ipv6()
                         .hop_by_hop({0xc2, 4, 0, 1, 0x11, 0x70})
                         .fragment(0)
                         .tcp()
                         .payload(kData)
                         .build(),
                     4, 0),
           DecodeEnd::malformed),
      ends("fragment_header_of_4_bytes", v6_carrying(44, {6, 0, 0, 0}), DecodeEnd::malformed),
      transport("atomic_fragments_in_two_packets",
                PacketBuilder().ipv6().fragment(0).ipv6().fragment(0).tcp().payload(kData).build(),
                TransportKind::tcp, kV6 + 8 + kV6 + 8 + kTcp, 100, true),
      ends("esp", v6_carrying(50, filler(24)), DecodeEnd::no_transport),
      ends("no_next_header", v6_carrying(59, filler(8)), DecodeEnd::no_transport),
      ends("icmpv6", v6_carrying(58, {128, 0, 0, 0, 0, 1, 0, 1}), DecodeEnd::no_transport),
      transport("ah_then_udp", PacketBuilder().ipv6().ah().udp().payload(filler(30)).build(),
                TransportKind::udp, kV6 + 24 + kUdp, 30),
      ends("ah_shorter_than_12",
           with_byte(PacketBuilder().ipv6().ah().udp().payload(filler(30)).build(), kV6 + 1, 0),
           DecodeEnd::malformed),
      ends("ah_beyond_data",
           with_byte(PacketBuilder().ipv6().ah().udp().payload(filler(30)).build(), kV6 + 1, 40),
           DecodeEnd::malformed),
      // Jumbograms (RFC 2675): the option's value bounds the payload.
      transport("jumbogram", jumbogram(70000, 0), TransportKind::tcp, kV6 + 8 + kTcp, 100, true),
      ends("jumbo_with_payload_length", jumbogram(70000, 128), DecodeEnd::malformed),
      ends("jumbo_of_65535", jumbogram(65535, 0), DecodeEnd::malformed),
      ends("jumbo_option_of_3_bytes", jumbogram(70000, 0, 3), DecodeEnd::malformed),
      // Payload Length 0 is only a jumbogram's: Linux then trims nothing and
      // delivers the data behind the hop-by-hop header.
      ends("hop_by_hop_payload_length_0_without_jumbo", with_be16(hbh_tcp, 4, 0),
           DecodeEnd::malformed),
      ends("hop_by_hop_payload_length_0_without_jumbo_udp",
           with_be16(PacketBuilder().ipv6().hop_by_hop().udp().payload(kData).build(), 4, 0),
           DecodeEnd::malformed),
      ends("hop_by_hop_payload_length_0_without_data", v6_carrying(0, {}), DecodeEnd::malformed),
  };
}

Bytes v6_dst_tcp(const Bytes& options) {
  return PacketBuilder().ipv6().destination(options).tcp().payload(kData).build();
}
Bytes v6_hbh_tcp(const Bytes& options) {
  return PacketBuilder().ipv6().hop_by_hop(options).tcp().payload(kData).build();
}
Bytes options(std::size_t count, std::uint8_t type) {
  Bytes b;
  for (std::size_t i = 0; i < count; ++i) b.insert(b.end(), {type, 0});
  return b;
}

// Headers for which the receiving Linux host drops the packet after the
// INPUT hook (net/ipv6/exthdrs.c): the packet reaches nobody, so the walk
// ends there as malformed, and a FIN or RST behind them changes no flow.
std::vector<DecodeCase> host_drops_cases() {
  constexpr std::size_t kAfterOneOption = kV6 + 8 + kTcp;
  return {
      // An unknown option's two high bits: 00 skip it, anything else drop.
      transport("destination_unknown_option_00", v6_dst_tcp({0x1e, 2, 0, 0}), TransportKind::tcp,
                kAfterOneOption, 100, true),
      ends("destination_unknown_option_01", v6_dst_tcp({0x5e, 2, 0, 0}), DecodeEnd::malformed),
      ends("destination_unknown_option_10", v6_dst_tcp({0x9e, 2, 0, 0}), DecodeEnd::malformed),
      ends("destination_unknown_option_11", v6_dst_tcp({0xde, 2, 0, 0}), DecodeEnd::malformed),
      ends("destination_home_address", v6_dst_tcp(appended({0xc9, 16}, filler(16))),
           DecodeEnd::malformed),
      transport("hop_by_hop_router_alert", v6_hbh_tcp({0x05, 2, 0, 0}), TransportKind::tcp,
                kAfterOneOption, 100, true),
      ends("hop_by_hop_unknown_option_01", v6_hbh_tcp({0x5e, 2, 0, 0}), DecodeEnd::malformed),
      // Jumbo Payload is a hop-by-hop option only.
      ends("destination_jumbo_payload", v6_dst_tcp({0xc2, 4, 0, 1, 0, 0}), DecodeEnd::malformed),
      // Padding: at most 7 bytes in a row, PadN of zeros only.
      transport("padding_runs_of_6_around_an_option",
                v6_dst_tcp({0, 0, 0, 0, 0, 0, 0x1e, 0, 0, 0, 0, 0, 0, 0}), TransportKind::tcp,
                kV6 + 16 + kTcp, 100, true),
      ends("pad1_run_of_8", v6_dst_tcp(Bytes(14, 0)), DecodeEnd::malformed),
      ends("padn_of_8", v6_dst_tcp({1, 6, 0, 0, 0, 0, 0, 0}), DecodeEnd::malformed),
      ends("pad1_then_padn_of_7", v6_dst_tcp({0, 1, 5, 0, 0, 0, 0, 0}), DecodeEnd::malformed),
      ends("padn_not_zero", v6_dst_tcp({1, 4, 0, 0, 0, 1}), DecodeEnd::malformed),
      // At most 8 options other than padding in one header.
      transport("eight_options", v6_dst_tcp(options(8, 0x1e)), TransportKind::tcp, kV6 + 24 + kTcp,
                100, true),
      ends("nine_options", v6_dst_tcp(options(9, 0x1e)), DecodeEnd::malformed),
      // Routing headers that ask the host to forward, or that Linux reads
      // only when set up for them.
      ends("routing_segments_left_1", PacketBuilder().ipv6().routing(0, 2, 1).tcp().build(),
           DecodeEnd::malformed),
      ends("routing_type_253_segments_left_255",
           PacketBuilder().ipv6().routing(253, 0, 255).udp().build(), DecodeEnd::malformed),
      ends("routing_type_2_mobile_ipv6", PacketBuilder().ipv6().routing(2, 2, 1).tcp().build(),
           DecodeEnd::malformed),
      ends("routing_type_3_rpl", PacketBuilder().ipv6().routing(3, 2).tcp().build(),
           DecodeEnd::malformed),
      ends("routing_type_4_segment_routing", PacketBuilder().ipv6().routing(4, 2).tcp().build(),
           DecodeEnd::malformed),
      // Hop-by-hop only right behind IPv6; no IPv6 extension header behind IPv4.
      ends("hop_by_hop_not_first", PacketBuilder().ipv6().destination().hop_by_hop().tcp().build(),
           DecodeEnd::malformed),
      ends("hop_by_hop_in_a_tunnel_not_first",
           PacketBuilder().ipv4().ipv6().routing(0, 0).hop_by_hop().tcp().build(),
           DecodeEnd::malformed),
      transport("hop_by_hop_first_in_a_tunnel",
                PacketBuilder().ipv4().ipv6().hop_by_hop().tcp().payload(kData).build(),
                TransportKind::tcp, kV4 + kV6 + 8 + kTcp, 100, true),
      ends("ipv4_hop_by_hop", PacketBuilder().ipv4().hop_by_hop().tcp().build(),
           DecodeEnd::malformed),
      ends("ipv4_routing", PacketBuilder().ipv4().routing(0, 0).tcp().build(),
           DecodeEnd::malformed),
      ends("ipv4_destination", PacketBuilder().ipv4().destination().tcp().build(),
           DecodeEnd::malformed),
      ends("ipv4_fragment_header", PacketBuilder().ipv4().fragment(0).tcp().build(),
           DecodeEnd::malformed),
  };
}

std::vector<DecodeCase> tunnel_cases() {
  // Both IPv4 headers normally cover all the data. Setting the outer Total Length to 20 + 20 + 20
  // + 40 = 100 leaves the inner one at 120, so the expected 40 payload bytes show that the outer
  // limit wins.
  const Bytes ipip = PacketBuilder().ipv4().ipv4().tcp().payload(kData).build();
  // The key makes the GRE header 8 bytes: flags at kV4, protocol type at kV4 + 2, key at kV4 + 4.
  // Truncating at kV4 + 6 leaves half the key. Writing 0x60 over the flags keeps the key bit and
  // adds the routing bit, which must end the walk as malformed.
  const Bytes gre_key = PacketBuilder().ipv4().gre({.key = 7}).ipv4().tcp().payload(kData).build();
  // Offsets are written as sums in header order, for example 20 + 4 + 14 + 4 + 4 + 20 + 20 for
  // GRE, Ethernet and two VLAN tags. MPLS has no field naming what it carries, so the nibble after
  // the bottom entry decides. The low bit of an entry's third byte marks the bottom: without it
  // the stack runs off the data and is malformed, and with it a following nibble of 0 is
  // no_transport.
  return {
      transport("ipv4_in_ipv4", ipip, TransportKind::tcp, kV4 + kV4 + kTcp, 100, true),
      transport("ipv4_in_ipv4_protocol_94", with_byte(ipip, 9, 94), TransportKind::tcp,
                kV4 + kV4 + kTcp, 100, true),
      transport("ipv6_in_ipv4", PacketBuilder().ipv4().ipv6().tcp().payload(kData).build(),
                TransportKind::tcp, kV4 + kV6 + kTcp, 100, true),
      transport("ipv4_in_ipv6", PacketBuilder().ipv6().ipv4().udp().payload(kData).build(),
                TransportKind::udp, kV6 + kV4 + kUdp, 100),
      transport("inner_packet_bounded_by_outer", with_be16(ipip, 2, kV4 + kV4 + kTcp + 40),
                TransportKind::tcp, kV4 + kV4 + kTcp, 40, true),
      ends("inner_ipv4_without_data", PacketBuilder().ipv4().header(4, {}).build(),
           DecodeEnd::no_transport),
      ends("inner_ipv4_malformed", with_byte(ipip, kV4, 0x44), DecodeEnd::malformed),
      // GRE (RFC 2784, RFC 2890).
      transport("gre_ipv4", PacketBuilder().ipv4().gre().ipv4().tcp().payload(kData).build(),
                TransportKind::tcp, kV4 + 4 + kV4 + kTcp, 100, true),
      transport("gre_key", gre_key, TransportKind::tcp, kV4 + 8 + kV4 + kTcp, 100, true),
      transport("gre_checksum_key_sequence",
                PacketBuilder()
                    .ipv4()
                    .gre({.checksum = true, .key = 7, .sequence = 9})
                    .ipv4()
                    .tcp()
                    .payload(kData)
                    .build(),
                TransportKind::tcp, kV4 + 16 + kV4 + kTcp, 100, true),
      transport("gre_ipv6",
                PacketBuilder().ipv6().gre({.sequence = 1}).ipv6().udp().payload(kData).build(),
                TransportKind::udp, kV6 + 8 + kV6 + kUdp, 100),
      transport("gre_ethernet_vlan_qinq",
                PacketBuilder()
                    .ipv4()
                    .gre()
                    .ethernet()
                    .vlan(100, true)
                    .vlan(200)
                    .ipv4()
                    .tcp()
                    .payload(kData)
                    .build(),
                TransportKind::tcp, kV4 + 4 + 14 + 4 + 4 + kV4 + kTcp, 100, true),
      transport("gre_mpls_stack_ipv6",
                PacketBuilder().ipv4().gre().mpls(16).mpls(17).ipv6().tcp().payload(kData).build(),
                TransportKind::tcp, kV4 + 4 + 8 + kV6 + kTcp, 100, true),
      ends("gre_ppp", with_be16(gre_key, kV4 + 2, 0x880b), DecodeEnd::no_transport),
      ends("gre_key_truncated", truncated(gre_key, kV4 + 6), DecodeEnd::malformed),
      ends("gre_routing_present", with_byte(gre_key, kV4, 0x60), DecodeEnd::malformed),
      ends("ethernet_arp",
           with_be16(PacketBuilder().ipv4().gre().ethernet().ipv4().tcp().build(), kV4 + 4 + 12,
                     0x0806),
           DecodeEnd::no_transport),
      ends("ethernet_truncated",
           truncated(PacketBuilder().ipv4().gre().ethernet().ipv4().build(), kV4 + 4 + 13),
           DecodeEnd::malformed),
      ends("vlan_truncated",
           truncated(PacketBuilder().ipv4().gre().ethernet().vlan().ipv4().build(),
                     kV4 + 4 + 14 + 3),
           DecodeEnd::malformed),
      // EtherIP (RFC 3378), MPLS in IP (RFC 4023).
      transport("etherip",
                PacketBuilder().ipv4().etherip().ethernet().ipv4().udp().payload(kData).build(),
                TransportKind::udp, kV4 + 2 + 14 + kV4 + kUdp, 100),
      ends("etherip_of_1_byte", v4_carrying(97, {0x30}), DecodeEnd::malformed),
      transport("mpls_in_ip",
                PacketBuilder().ipv4().mpls().mpls().mpls().ipv4().udp().payload(kData).build(),
                TransportKind::udp, kV4 + 12 + kV4 + kUdp, 100),
      ends("mpls_without_bottom_of_stack", v4_carrying(137, {0, 1, 0, 64, 0, 1, 0, 64}),
           DecodeEnd::malformed),
      ends("mpls_then_neither_ipv4_nor_ipv6", v4_carrying(137, {0, 1, 1, 64, 0x00, 0, 0, 0}),
           DecodeEnd::no_transport),
      ends("mpls_without_data", v4_carrying(137, {0, 1, 1, 64}), DecodeEnd::no_transport),
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. It makes a failure show the row's name instead of a dump of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Parameterised cases register under their instantiation prefix, as in Tunnels/Decode, so the
// plain TEST cases further down can use the suite name Decode without sharing this fixture.
class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, FindsTransportAndPayload) {
  const DecodeCase& c = GetParam();
  packet::PacketView view = make_view(c.bytes);
  // Fatal on mismatch, because the expectations after it make sense just for the right end.
  ASSERT_EQ(view.decode_end(), c.end);
  const packet::Layer* t = view.transport_layer();
  // Ties the pointer to the expected kind, which is what makes the dereference of t further down
  // valid.
  ASSERT_EQ(t != nullptr, c.kind.has_value());
  const packet::BytesView payload = view.transport_payload();
  EXPECT_EQ(payload.size(), c.payload_bytes);
  if (c.kind) {
    EXPECT_EQ(view.transport_kind(), *c.kind);
    // An empty payload has no position that the rows describe, so its pointer is not compared.
    if (!payload.empty()) {
      // Subtracting the pointers also requires the payload to be a window into the view's own
      // bytes and not a copy.
      EXPECT_EQ(static_cast<std::size_t>(payload.data() - view.bytes().data()), c.payload_offset);
    }
    // Header and payload must fill the layer exactly: 20 + 20 + 100 = 140 for plain TCP over IPv4.
    // For a transport header that is too short or inconsistent the payload is 0, so header_bytes
    // has to stretch over everything up to the end of the layer.
    EXPECT_EQ(t->offset + t->header_bytes + payload.size(), t->end);
  }
  const packet::Layer* raw = view.raw_payload_layer();
  ASSERT_EQ(raw != nullptr, c.raw_payload);
  if (raw != nullptr) {
    EXPECT_EQ(raw->offset, payload.data() - view.bytes().data());
    EXPECT_EQ(raw->end - raw->offset, payload.size());
    // The raw layer must be the last record, and it covers the same bytes as the payload.
    EXPECT_EQ(&view.layers().back(), raw);
  }
  // Every record lies inside the bytes and inside the record before it.
  std::uint32_t bound = static_cast<std::uint32_t>(view.bytes().size());
  // Runs for malformed and transportless rows too, so records made before the walk stopped have to
  // keep the same nesting.
  for (const packet::Layer& l : view.layers()) {
    EXPECT_LE(l.offset + l.header_bytes, l.end);
    EXPECT_LE(l.end, bound);
    // Narrowing the bound catches an inner header trusted beyond its carrier. With an outer end of
    // 100, an inner IPv4 header at 20 that claims 120 bytes may not record an end of 140.
    bound = l.end;
  }
}

INSTANTIATE_TEST_SUITE_P(Ipv4AndTransports, Decode, testing::ValuesIn(ipv4_cases()),
                         test_support::CaseName{});
INSTANTIATE_TEST_SUITE_P(Ipv6AndExtensionHeaders, Decode, testing::ValuesIn(ipv6_cases()),
                         test_support::CaseName{});
INSTANTIATE_TEST_SUITE_P(Tunnels, Decode, testing::ValuesIn(tunnel_cases()),
                         test_support::CaseName{});
INSTANTIATE_TEST_SUITE_P(WhatTheHostDrops, Decode, testing::ValuesIn(host_drops_cases()),
                         test_support::CaseName{});

TEST(Decode, EmptyBufferIsMalformed) {
  // A null pointer with size 0 is valid input: decoding must not read a first byte, and the
  // accessors must report that nothing was found.
  packet::PacketView view(nullptr, 0, packet::FirstLayer::ipv4);
  EXPECT_EQ(view.decode_end(), DecodeEnd::malformed);
  EXPECT_EQ(view.network_layer(), nullptr);
  EXPECT_TRUE(view.layers().empty());
}

// The outermost IP header is the network layer; the last IP header in front
// of the transport header carries it.
TEST(Decode, NetworkAndCarryingLayersInTunnels) {
  struct Row {
    const char* name;
    Bytes bytes;
    LayerType network;
    LayerType carrying;
    std::size_t carrying_offset;
  };
  // In the GRE row the carrier is the second inner IPv4 header, at 40 + 4 + 20 = 64. In the MPLS
  // row a destination options header stands between IPv6 and TCP, but it is not an IP header, so
  // the IPv6 header at 24 remains the carrier.
  const Row rows[] = {
      {"plain_ipv6", v6_tcp(), LayerType::ipv6, LayerType::ipv6, 0},
      {"ipv6_in_ipv4", PacketBuilder().ipv4().ipv6().tcp().build(), LayerType::ipv4,
       LayerType::ipv6, kV4},
      {"ipv4_in_gre_in_ipv6", PacketBuilder().ipv6().gre().ipv4().ipv4().udp().build(),
       LayerType::ipv6, LayerType::ipv4, kV6 + 4 + kV4},
      {"ipv6_in_mpls_in_ipv4", PacketBuilder().ipv4().mpls().ipv6().destination().tcp().build(),
       LayerType::ipv4, LayerType::ipv6, kV4 + 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    packet::PacketView view = make_view(r.bytes);
    ASSERT_EQ(view.decode_end(), DecodeEnd::transport);
    ASSERT_NE(view.network_layer(), nullptr);
    EXPECT_EQ(view.network_layer()->type, r.network);
    EXPECT_EQ(view.network_layer()->offset, 0u);
    ASSERT_NE(view.carrying_ip_layer(), nullptr);
    EXPECT_EQ(view.carrying_ip_layer()->type, r.carrying);
    EXPECT_EQ(view.carrying_ip_layer()->offset, r.carrying_offset);
  }
}

TEST(Decode, NoCarryingLayerWithoutTransport) {
  // Protocol 1 is ICMP, which the decoder does not treat as a transport. The outer header is still
  // reported, but with no transport there is nothing for it to carry.
  packet::PacketView view = make_view(v4_carrying(1, filler(8)));
  ASSERT_NE(view.network_layer(), nullptr);
  EXPECT_EQ(view.carrying_ip_layer(), nullptr);
}

// No depth limit can hide a payload: a 65535-byte IPv6 payload made of 8-byte
// headers, then the transport header.
TEST(Decode, DeepChainsAreWalkedToTheTransport) {
  struct Row {
    const char* name;
    Bytes bytes;
    // Number of headers in front of TCP, the outermost IP header included.
    std::size_t headers;
  };
  PacketBuilder options_chain;
  options_chain.ipv6();
  // The largest count that fits the 16-bit Payload Length: (65535 - 20 - 10) / 8 = 8188 headers.
  // They take 65504 bytes, and with TCP and its data the payload is 65534.
  const std::size_t options_headers = (0xffff - kTcp - 10) / 8;
  for (std::size_t i = 0; i < options_headers; ++i) options_chain.destination();
  options_chain.tcp().payload(filler(10));

  PacketBuilder vlan_chain;
  vlan_chain.ipv4().gre().ethernet();
  // Each tag is 4 bytes, so the chain takes 20000 bytes and the whole packet stays well within the
  // IPv4 Total Length.
  const std::size_t tags = 5000;
  for (std::size_t i = 0; i < tags; ++i) vlan_chain.vlan();
  vlan_chain.ipv6().tcp().payload(filler(10));

  // The first count is IPv6 plus the options headers; the second is IPv4, GRE and Ethernet, then
  // the tags, then the inner IPv6. With the two layers added below, the views must hold 8191 and
  // 5006 records, so a skipped or merged header shows up.
  const Row rows[] = {{"destination_options", options_chain.build(), 1 + options_headers},
                      {"vlan_tags", vlan_chain.build(), 3 + tags + 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    packet::PacketView view = make_view(r.bytes);
    ASSERT_EQ(view.decode_end(), DecodeEnd::transport);
    EXPECT_EQ(view.transport_payload().size(), 10u);
    // The payload must be the last 10 bytes of the packet, which fails if the walk drifted by even
    // one header.
    EXPECT_EQ(view.transport_payload().data(), view.bytes().data() + r.bytes.size() - 10);
    // The headers, TCP and the raw payload layer.
    EXPECT_EQ(view.layers().size(), r.headers + 2);
  }
}

// Records inline and records spilled to the heap move alike; the moved-from
// view is left empty and decodes as malformed.
TEST(Decode, MovedViewKeepsItsRecords) {
  PacketBuilder spilled;
  spilled.ipv4().gre().ethernet();
  // Twenty tags bring this packet to 26 records, against 6 for the row without tags, so the two
  // rows exercise both ways of storing them.
  for (int i = 0; i < 20; ++i) spilled.vlan();
  spilled.ipv4().tcp().payload(kData);
  const std::pair<const char*, Bytes> rows[] = {
      {"inline", PacketBuilder().ipv4().gre().ethernet().ipv4().tcp().payload(kData).build()},
      {"spilled", spilled.build()},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    packet::PacketView a = make_view(bytes);
    ASSERT_EQ(a.decode_end(), DecodeEnd::transport);
    // Copied out before the move, because afterwards the source no longer has records to compare
    // with.
    const std::vector<packet::Layer> before(a.layers().begin(), a.layers().end());

    packet::PacketView b = std::move(a);
    // The target already owns a different packet, so the move assignment has to replace its bytes
    // and records and not merely fill an empty view.
    packet::PacketView c = make_view(v6_tcp());
    c = std::move(b);
    // Fatal, as the loop indexes both sequences. It also tells the packets apart: the replaced one
    // has 3 records, while both rows have more.
    ASSERT_EQ(c.layers().size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(c.layers()[i].type, before[i].type);
      EXPECT_EQ(c.layers()[i].offset, before[i].offset);
      EXPECT_EQ(c.layers()[i].end, before[i].end);
    }
    EXPECT_EQ(Bytes(c.transport_payload().begin(), c.transport_payload().end()), kData);
    // Reading the moved-from view is intended here. Its state is part of the contract and matches
    // that of a view over an empty buffer, so no stale record may survive the move.
    EXPECT_TRUE(a.bytes().empty());
    EXPECT_TRUE(a.layers().empty());
    EXPECT_EQ(a.decode_end(), DecodeEnd::malformed);
  }
}

TEST(Decode, FirstLayerByFirstNibble) {
  struct Row {
    Bytes bytes;
    packet::FirstLayer first;
  };
  // Only a leading nibble of 4 selects IPv4. The nibbles 0 and 5 and an empty buffer fall to IPv6,
  // so callers get a usable value for input that is neither version.
  const Row rows[] = {{{0x45}, packet::FirstLayer::ipv4}, {{0x4f}, packet::FirstLayer::ipv4},
                      {{0x60}, packet::FirstLayer::ipv6}, {{0x00}, packet::FirstLayer::ipv6},
                      {{0x54}, packet::FirstLayer::ipv6}, {{}, packet::FirstLayer::ipv6}};
  for (const Row& r : rows) {
    // The empty row has no byte to index, so it is traced as -1.
    SCOPED_TRACE(r.bytes.empty() ? -1 : r.bytes[0]);
    EXPECT_EQ(packet::first_layer_of(r.bytes), r.first);
  }
}

// An IPv4 first layer decodes by the IPv4 rules whatever the version nibble
// says; the view does not check versions.
TEST(Decode, FirstLayerDecidesNotTheVersionField) {
  // 0x65 changes the version nibble to 6 but keeps the IHL at 5, so the header is still consistent
  // when read as IPv4.
  const Bytes b = with_byte(v4_tcp(), 0, 0x65);
  // The view is constructed directly because the test must state the first layer itself. The
  // constructor takes ownership of the buffer, hence the separate heap copy.
  auto copy = std::make_unique<std::uint8_t[]>(b.size());
  std::copy(b.begin(), b.end(), copy.get());
  packet::PacketView view(std::move(copy), b.size(), packet::FirstLayer::ipv4);
  EXPECT_EQ(view.decode_end(), DecodeEnd::transport);
  EXPECT_EQ(view.transport_payload().size(), 100u);
}

TEST(TcpFields, FlagsWriteByte13InPlace) {
  packet::PacketView view = make_view(v4_tcp());
  EXPECT_EQ(view.tcp_flags(), 0x18);
  view.set_tcp_flags(0x19);
  // Looks at the stored byte as well as the accessor, so a setter that merely updated a cached
  // value would fail. Going from 0x18 to 0x19 adds FIN to PSH and ACK.
  EXPECT_EQ(view.bytes()[kV4 + 13], 0x19);
  EXPECT_EQ(view.tcp_flags(), 0x19);
}

TEST(TcpFields, FlagsOfOtherTransportsAreLeftAlone) {
  const Bytes b = v4_udp();
  packet::PacketView view = make_view(b);
  // In this packet, byte 13 after the IPv4 header lies inside the UDP data, at payload byte 5. A
  // write that skipped the check of the transport kind would corrupt it.
  view.set_tcp_flags(0xff);
  EXPECT_EQ(Bytes(view.bytes().begin(), view.bytes().end()), b);
}

// The TCP header is handed out writable only where it fits its Data Offset.
TEST(TcpFields, HeaderSpanOnlyForAWholeTcpHeader) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::size_t offset;
    std::size_t header_bytes;  // 0: no span
  };
  // The offset is compared just for rows that expect a span, so the others put 0 there. Data
  // Offset 3 means 12 bytes, below the 20-byte minimum, and 15 means 60 bytes in a segment of 40.
  // Both are refused, as a span from either would be too short for the fixed fields or run past
  // the data.
  const Row rows[] = {
      {"ipv4_tcp", v4_tcp(), kV4, kTcp},
      {"tcp_with_options", tcp_with_options({1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}), kV4, 32},
      {"tcp_in_ipv6_in_ipv4", PacketBuilder().ipv4().ipv6().tcp().build(), kV4 + kV6, kTcp},
      {"tcp_data_offset_3", with_byte(v4_tcp(), kV4 + 12, 0x30), 0, 0},
      {"tcp_data_offset_15_in_40_bytes", with_byte(v4_tcp(filler(20)), kV4 + 12, 0xf0), 0, 0},
      {"tcp_shorter_than_20", truncated(v4_tcp({}), kV4 + 19), 0, 0},
      {"udp", v4_udp(), 0, 0},
      {"no_transport", v4_carrying(1, filler(8)), 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    packet::PacketView view = make_view(r.bytes);
    const packet::MutableBytes h = view.tcp_header();
    ASSERT_EQ(h.size(), r.header_bytes);
    if (!h.empty()) {
      EXPECT_EQ(static_cast<std::size_t>(h.data() - view.bytes().data()), r.offset);
    }
  }
}

// Clearing changes the records, not the bytes, and a later accessor does not
// decode the packet again.
TEST(TcpFields, ClearPayloadEmptiesPayloadAndRawLayer) {
  const Bytes b = v4_tcp();
  packet::PacketView view = make_view(b);
  // Decodes the packet before the clear, so the checks after it can tell whether the records were
  // kept or built anew.
  ASSERT_EQ(view.transport_payload().size(), 100u);
  view.clear_payload();
  EXPECT_TRUE(view.transport_payload().empty());
  // The raw layer stays in the list with offset equal to end. A check for a null pointer is
  // therefore no test for an empty payload.
  ASSERT_NE(view.raw_payload_layer(), nullptr);
  EXPECT_EQ(view.raw_payload_layer()->offset, view.raw_payload_layer()->end);
  // A second decode would find the 100 bytes again, since the length fields in the packet still
  // describe them.
  EXPECT_EQ(view.decode_end(), DecodeEnd::transport);
  // The received bytes stay intact after the clear, so the buffer itself must not be taken for the
  // shortened packet; the serialize tests cover writing that out with new lengths and checksums.
  EXPECT_EQ(Bytes(view.bytes().begin(), view.bytes().end()), b);
}

}  // namespace
