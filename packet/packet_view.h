// packet_view.h
// PacketView: one queued IPv4/IPv6 packet, decoded on demand from its
// outermost IP header inward into records of offsets; decoding copies
// nothing. The bytes are borrowed (the queue thread's receive buffer, so the
// view must not outlive the packet's verdict) or owned (a copy). One thread
// at a time. Decoding is in packet_view.cpp, writing back in packet_serialize.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "packet/bytes.h"

namespace packet {

enum class FirstLayer : std::uint8_t { ipv4, ipv6 };

// The first layer of a packet whose bytes are `b`: IPv4 when the high nibble of
// the first byte is 4, IPv6 for every other value (and for no bytes at all).
constexpr FirstLayer first_layer_of(BytesView b) noexcept {
  return !b.empty() && (b[0] & 0xf0) == 0x40 ? FirstLayer::ipv4 : FirstLayer::ipv6;
}

enum class LayerType : std::uint8_t {
  ipv4,
  ipv6,
  ipv6_hop_by_hop,
  ipv6_routing,
  ipv6_fragment,
  ipv6_destination,
  ah,
  gre,
  etherip,
  ethernet,
  vlan,
  mpls,  // a whole label stack, down to the bottom-of-stack entry
  tcp,
  udp,
  udplite,
  sctp,
  rdp,
  raw_payload,  // header_bytes 0: [offset, end) is the TCP payload itself
};

enum class TransportKind : std::uint8_t { tcp, udp, udplite, sctp, rdp };

// One decoded header. [offset, offset + header_bytes) is the header itself;
// [offset + header_bytes, end) is the data it carries, already bounded by
// every length field in front of it. A transport header too short for itself
// covers all of its data (header_bytes == end - offset, empty payload).
struct Layer {
  LayerType type;
  std::uint32_t offset;
  std::uint32_t header_bytes;
  std::uint32_t end;
};

// How the walk towards the transport header ended.
//   transport     a TCP, UDP, UDP-Lite, SCTP or RDP header was reached. A TCP,
//                 UDP or SCTP header too short for itself (or TCP Data Offset
//                 below 5 or past the data, UDP Length 1 to 7) still counts,
//                 with an empty payload.
//   no_transport  the walk ended on a well-formed header that carries no
//                 transport: ICMP, ICMPv6, IGMP, OSPF, VRRP and every other
//                 protocol or EtherType not walked, ESP, No Next Header, an
//                 IPv4 or IPv6 fragment (MF or offset; an IPv6 fragment
//                 header with neither is walked), a header with no data after it, an MPLS stack
//                 followed by neither IPv4 nor IPv6, and an RDP or UDP-Lite header that breaks its
//                 rules. Routing headers with Segments Left 0 are walked, except those of types 2,
//                 3 and 4.
//   malformed     the walk ended on a broken IP header, extension header or
//                 tunnel framing: too short for itself, inconsistent lengths,
//                 malformed options, a breach of the jumbogram rules (IPv6
//                 Payload Length 0 in front of a hop-by-hop header without a
//                 Jumbo Payload option included), GRE with RFC 1701 routing or
//                 strict source route bits set; or on a header for which the
//                 receiving Linux host drops the packet after the INPUT hook:
//                 options it refuses (an unknown option of a discarding type,
//                 padding beyond 7 bytes or not zero, more than 8 options), a
//                 routing header with Segments Left above 0 or of type 2, 3
//                 or 4, a hop-by-hop header not right behind IPv6, a second
//                 fragment header or one in a jumbogram, and IPv6 extension
//                 headers behind IPv4.
enum class DecodeEnd : std::uint8_t { transport, no_transport, malformed };

enum class SerializeError : std::uint8_t {
  no_wire_form,  // routing or fragment header, AH, tunnel framing, unreadable TCP options,
                 // jumbogram
  no_space,      // the output buffer is too small
};

class PacketView {
 public:
  // Takes ownership of `size` bytes; decoding starts at `first`.
  PacketView(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size, FirstLayer first) noexcept;
  // Borrows `bytes`, which must outlive every use of the view; the in-place
  // changes (set_tcp_flags, tcp_header) write into them.
  PacketView(MutableBytes bytes, FirstLayer first) noexcept;
  PacketView(PacketView&&) noexcept;
  PacketView& operator=(PacketView&&) noexcept;
  ~PacketView();

  BytesView bytes() const noexcept;
  FirstLayer first_layer() const noexcept;

  // Decoding on demand; each call decodes at most once.
  DecodeEnd decode_end() noexcept;
  const Layer* transport_layer() noexcept;    // nullptr without one
  TransportKind transport_kind() noexcept;    // valid only with a transport layer
  BytesView transport_payload() noexcept;     // empty without a transport layer
  const Layer* network_layer() noexcept;      // outermost IP header, or nullptr
  const Layer* carrying_ip_layer() noexcept;  // last IP header before the transport header;
                                              // nullptr without a transport layer
  const Layer* raw_payload_layer() noexcept;  // TCP only: well-formed options, non-empty payload
  std::span<const Layer> layers() noexcept;   // outermost first, down to the raw payload layer

  // TCP fields of the transport layer, changeable in place (TCP only).
  std::uint8_t tcp_flags() noexcept;  // the flags byte (packet/tcp.h); 0 without one
  void set_tcp_flags(std::uint8_t flags) noexcept;
  // The whole TCP header (Data Offset x 4 bytes), writable in place; empty
  // unless the transport layer is TCP and its header fits its Data Offset.
  MutableBytes tcp_header() noexcept;
  // Empties the transport payload and the raw payload layer (the records only;
  // the bytes stay as received).
  void clear_payload() noexcept;

  // Writes every decoded layer back as packet bytes, lengths and checksums
  // recomputed, from the innermost layer outward into the end of `out`.
  // Returns the written bytes (a subspan at the end of `out`). Only IPv4, IPv6,
  // IPv6 hop-by-hop and destination options, a readable TCP header and its
  // payload (as it stands after clear_payload()) have a wire form here. The
  // output is never longer than bytes(), so a buffer of bytes().size() always
  // suffices. Allocates nothing beyond what decoding needs.
  std::expected<BytesView, SerializeError> serialize(MutableBytes out) noexcept;

 private:
  // Enough for a packet in two tunnels with VLAN tags; deeper chains spill to
  // the heap, without any limit on the depth.
  static constexpr std::size_t kInlineLayers = 12;
  static constexpr std::uint32_t kNone = 0xffffffff;

  enum class Walk : std::uint8_t;
  struct Cursor;

  void decode() noexcept {
    if (!d_.decoded) decode_all();
  }
  void decode_all() noexcept;
  Walk walk_ipv4(Cursor& c) noexcept;
  Walk walk_ipv6(Cursor& c) noexcept;
  Walk walk_protocol(Cursor& c) noexcept;
  Walk walk_options_header(Cursor& c, LayerType type) noexcept;
  Walk walk_routing(Cursor& c) noexcept;
  Walk walk_fragment(Cursor& c) noexcept;
  Walk walk_ah(Cursor& c) noexcept;
  Walk walk_gre(Cursor& c) noexcept;
  Walk walk_ethernet(Cursor& c) noexcept;
  Walk walk_ethertype(Cursor& c) noexcept;
  Walk walk_mpls(Cursor& c) noexcept;
  Walk walk_tcp(const Cursor& c) noexcept;
  Walk walk_udp(const Cursor& c) noexcept;
  Walk walk_rdp(const Cursor& c) noexcept;
  Walk take_transport(TransportKind kind, LayerType type, std::size_t off, std::size_t header,
                      std::size_t end) noexcept;

  std::uint32_t push(LayerType type, std::size_t off, std::size_t header, std::size_t end) noexcept;
  Layer* records() noexcept {
    return d_.spill.empty() ? d_.inline_records.data() : d_.spill.data();
  }
  const Layer* record(std::uint32_t i) noexcept { return i == kNone ? nullptr : records() + i; }
  BytesView span() const noexcept { return {bytes_, size_}; }

  // Everything the walk finds. Kept apart from the bytes so that a move takes
  // it whole and leaves the moved-from view with a fresh one.
  struct Decoded {
    std::vector<Layer> spill;  // every record once there are more than kInlineLayers
    std::array<Layer, kInlineLayers> inline_records{};
    std::uint32_t count = 0;
    std::uint32_t transport = kNone;
    std::uint32_t carrying = kNone;
    std::uint32_t raw_payload = kNone;
    std::uint32_t last_ip = kNone;  // during the walk: the last IP header recorded
    bool decoded = false;
    DecodeEnd end = DecodeEnd::no_transport;
    TransportKind kind = TransportKind::tcp;
    bool tcp_readable = false;  // TCP header fits its Data Offset and its options parse
  };

  std::unique_ptr<std::uint8_t[]> owned_;  // empty when the bytes are borrowed
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  FirstLayer first_;
  Decoded d_;
};

// The addresses of `ip`, an IPv4 or IPv6 layer decoded from the packet bytes
// `b`, as they stand in its header: 4 bytes each, or 16.
struct IpAddresses {
  BytesView source;
  BytesView destination;
};
IpAddresses ip_addresses(BytesView b, const Layer& ip) noexcept;

// The TCP pseudo-header sum (RFC 9293 3.1, RFC 8200 8.1) for a segment of
// `segment_bytes` bytes under the IP layer `ip` of the packet bytes `b`. Under
// IPv4 the length must fit 16 bits.
std::uint64_t tcp_pseudo_header_sum(BytesView b, const Layer& ip,
                                    std::size_t segment_bytes) noexcept;

// The same under the packet's carrying IP header, which must exist. A segment
// is never longer than the copy range (65,531 bytes), so its length fits.
std::uint64_t tcp_pseudo_header_sum(PacketView& p, std::size_t segment_bytes) noexcept;

}  // namespace packet
