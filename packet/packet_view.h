// packet_view.h
// PacketView: one queued IPv4/IPv6 packet, decoded on demand from its
// outermost IP header inward. The view owns the packet's bytes and every layer
// record is an offset into them; nothing is copied. A view is used by one
// thread at a time (the receive thread builds it, the handler decodes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace packet {

using bytes_view = std::span<const std::uint8_t>;
using mutable_bytes = std::span<std::uint8_t>;

enum class FirstLayer : std::uint8_t { ipv4, ipv6 };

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
  mpls,
  tcp,
  udp,
  udplite,
  sctp,
  rdp,
  raw_payload,
};

enum class TransportKind : std::uint8_t { tcp, udp, udplite, sctp, rdp };

// One decoded header. [offset, offset + header_bytes) is the header itself;
// [offset + header_bytes, end) is the data it carries, already bounded by
// every length field in front of it.
struct Layer {
  LayerType type;
  std::uint32_t offset;
  std::uint32_t header_bytes;
  std::uint32_t end;
};

// How the walk towards the transport header ended.
enum class DecodeEnd : std::uint8_t {
  transport,     // a transport header was reached
  no_transport,  // a well-formed header that carries no transport (ICMP, ESP, fragment, ...)
  malformed,     // a malformed IP or extension header (or tunnel framing)
};

enum class SerializeError : std::uint8_t {
  no_wire_form,  // routing header, AH, tunnel framing, unreadable TCP options
  no_space,      // the output buffer is too small
};

class PacketView {
 public:
  // Takes ownership of `size` bytes; decoding starts at `first`.
  PacketView(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size, FirstLayer first) noexcept;
  PacketView(PacketView&&) noexcept;
  PacketView& operator=(PacketView&&) noexcept;
  ~PacketView();

  bytes_view bytes() const noexcept;
  FirstLayer first_layer() const noexcept;

  // Decoding on demand; each call decodes at most once.
  DecodeEnd decode_end() noexcept;
  const Layer* transport_layer() noexcept;      // nullptr without one
  TransportKind transport_kind() noexcept;      // valid only with a transport layer
  bytes_view transport_payload() noexcept;      // empty without a transport layer
  const Layer* network_layer() noexcept;        // outermost IP header, or nullptr
  const Layer* carrying_ip_layer() noexcept;    // last IP header before the transport header
  const Layer* raw_payload_layer() noexcept;    // TCP only: well-formed options, non-empty payload
  std::span<const Layer> layers() noexcept;     // outermost first, down to the raw payload layer

  // TCP fields of the transport layer, changeable in place (TCP only).
  std::uint8_t tcp_flags() noexcept;            // byte 13 of the TCP header
  void set_tcp_flags(std::uint8_t flags) noexcept;
  // Empties the transport payload and the raw payload layer.
  void clear_payload() noexcept;

  // Writes every decoded layer back as packet bytes, lengths and checksums
  // recomputed, from the innermost layer outward into the end of `out`.
  // Returns the written bytes (a subspan at the end of `out`).
  std::expected<bytes_view, SerializeError> serialize(mutable_bytes out) noexcept;
};

}  // namespace packet
