// wire.h
// Internal to the packet unit: the wire constants (protocol numbers,
// EtherTypes, fixed header sizes, address offsets) and the option walkers that
// the decoder and the serialiser share; the TCP header's own are in tcp.h.
// Pure functions over spans; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "packet/bytes.h"

namespace packet::wire {

// IP protocol numbers (IANA), as they stand in IPv4 Protocol and every IPv6
// Next Header field.
constexpr std::uint16_t kProtoHopByHop = 0;
constexpr std::uint16_t kProtoIpv4 = 4;
constexpr std::uint16_t kProtoTcp = 6;
constexpr std::uint16_t kProtoUdp = 17;
constexpr std::uint16_t kProtoRdp = 27;
constexpr std::uint16_t kProtoIpv6 = 41;
constexpr std::uint16_t kProtoRouting = 43;
constexpr std::uint16_t kProtoFragment = 44;
constexpr std::uint16_t kProtoGre = 47;
constexpr std::uint16_t kProtoAh = 51;
constexpr std::uint16_t kProtoDestination = 60;
constexpr std::uint16_t kProtoIpip = 94;
constexpr std::uint16_t kProtoEtherip = 97;
constexpr std::uint16_t kProtoSctp = 132;
constexpr std::uint16_t kProtoUdplite = 136;
constexpr std::uint16_t kProtoMpls = 137;

constexpr std::uint16_t kEthertypeIpv4 = 0x0800;
constexpr std::uint16_t kEthertypeIpv6 = 0x86dd;
constexpr std::uint16_t kEthertypeBridged = 0x6558;  // transparent Ethernet bridging
constexpr std::uint16_t kEthertypeVlan = 0x8100;     // IEEE 802.1Q
constexpr std::uint16_t kEthertypeQinq = 0x88a8;     // IEEE 802.1ad
constexpr std::uint16_t kEthertypeMpls = 0x8847;
constexpr std::uint16_t kEthertypeMplsMulticast = 0x8848;

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kSctpHeader = 12;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kVlanTag = 4;
constexpr std::size_t kMplsEntry = 4;
constexpr std::size_t kEtheripHeader = 2;

// Where the addresses stand in the fixed IP headers (RFC 791 3.1, RFC 8200 3).
constexpr std::size_t kIpv4SourceAt = 12;
constexpr std::size_t kIpv4DestinationAt = 16;
constexpr std::size_t kIpv4AddressBytes = 4;
constexpr std::size_t kIpv6SourceAt = 8;
constexpr std::size_t kIpv6DestinationAt = 24;
constexpr std::size_t kIpv6AddressBytes = 16;

// Options in kind-length-value form with the one-byte End of Option List (0)
// and No-Operation (1) (RFC 791 3.1, RFC 9293 3.1). Returns the number of
// bytes up to and including the first End of Option List (the whole area
// without one), or nothing when an option is malformed: fewer than 2 bytes
// left for it, a length below `min_length`, or a length past the area.
inline std::optional<std::size_t> tlv_options_end(BytesView area, std::size_t min_length) noexcept {
  std::size_t i = 0;
  while (i < area.size()) {
    const std::uint8_t kind = area[i];
    if (kind == 0) return i + 1;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (area.size() - i < 2) return std::nullopt;
    const std::size_t length = area[i + 1];
    if (length < min_length || length > area.size() - i) return std::nullopt;
    i += length;
  }
  return area.size();
}

struct JumboOption {
  std::size_t count = 0;
  std::size_t data_bytes = 0;
  std::uint32_t value = 0;
};

constexpr std::uint8_t kOptionJumboPayload = 194;  // RFC 2675 2

// Hop-by-hop and destination options (RFC 8200 4.2): Pad1 is one byte, every
// other option is type, data length and data, all inside the header. Jumbo
// Payload options are reported through `jumbo` when it is given.
inline bool ipv6_options_ok(BytesView area, JumboOption* jumbo) noexcept {
  std::size_t i = 0;
  while (i < area.size()) {
    const std::uint8_t type = area[i];
    if (type == 0) {
      ++i;
      continue;
    }
    if (area.size() - i < 2) return false;
    const std::size_t data_bytes = area[i + 1];
    if (data_bytes > area.size() - i - 2) return false;
    if (jumbo != nullptr && type == kOptionJumboPayload) {
      if (jumbo->count++ == 0) {
        jumbo->data_bytes = data_bytes;
        jumbo->value = data_bytes == 4 ? load_be32(area, i + 2) : 0;
      }
    }
    i += 2 + data_bytes;
  }
  return true;
}

// Hdr Ext Len counts 8-octet units beyond the first (RFC 8200 4.3).
constexpr std::size_t extension_bytes(std::uint8_t hdr_ext_len) noexcept {
  return (std::size_t{hdr_ext_len} + 1) * 8;
}

}  // namespace packet::wire
