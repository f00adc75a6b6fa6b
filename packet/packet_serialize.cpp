// packet_serialize.cpp
// Writing a decoded PacketView back as packet bytes: the layers from the
// innermost outward, lengths and checksums recomputed (see serialize() in
// packet_view.h).
#include <algorithm>
#include <expected>
#include <optional>

#include "packet/checksum.h"
#include "packet/packet_view.h"
#include "packet/tcp.h"
#include "packet/wire.h"

namespace packet {

using namespace wire;

// Each writer places its header in front of the `written` bytes already at
// the end of `out`.

namespace {

using Written = std::expected<std::size_t, SerializeError>;

constexpr bool room(MutableBytes out, std::size_t written, std::size_t need) noexcept {
  return out.size() - written >= need;
}

MutableBytes in_front(MutableBytes out, std::size_t written, std::size_t n) noexcept {
  return out.subspan(out.size() - written - n, n);
}

// RFC 9293 3.1, options kept in order; an End of Option List that does not end
// on a 4-byte boundary is padded with zeros to the next one instead of keeping
// the bytes behind it. The checksum covers the pseudo-header of `ip` (a layer
// of the packet bytes `in`), the header and the `written` data bytes behind it.
Written write_tcp(MutableBytes out, std::size_t written, BytesView header, BytesView in,
                  const Layer& ip) noexcept {
  const BytesView area = header.subspan(kTcpMinHeaderBytes);
  const std::optional<std::size_t> n = tlv_options_end(area, 2);
  if (!n) return std::unexpected(SerializeError::no_wire_form);
  const bool aligned = *n % 4 == 0;
  const std::size_t pad = aligned ? area.size() - *n : 4 - *n % 4;
  const std::size_t length = kTcpMinHeaderBytes + *n + pad;
  const std::size_t segment = length + written;
  if (ip.type == LayerType::ipv4 && segment > 0xffff) {
    return std::unexpected(SerializeError::no_wire_form);
  }
  if (!room(out, written, length)) return std::unexpected(SerializeError::no_space);
  const MutableBytes dst = in_front(out, written, length);
  std::copy_n(header.begin(), kTcpMinHeaderBytes + *n, dst.begin());
  const auto options_end = dst.begin() + static_cast<std::ptrdiff_t>(kTcpMinHeaderBytes + *n);
  if (aligned) {
    std::copy(area.begin() + static_cast<std::ptrdiff_t>(*n), area.end(), options_end);
  } else {
    std::fill(options_end, dst.end(), 0);
  }
  // Data offset, three reserved bits zero, NS kept; the flags as they stand.
  dst[kTcpDataOffsetAt] =
      static_cast<std::uint8_t>((length / 4) << 4 | (header[kTcpDataOffsetAt] & kTcpNs));
  store_be16(dst, kTcpChecksumAt, 0);
  const std::uint64_t sum = checksum_add(tcp_pseudo_header_sum(in, ip, segment), out.last(segment));
  store_be16(dst, kTcpChecksumAt, checksum_finish(sum));
  return length;
}

// RFC 791 3.1: options up to the first End of Option List, zero-padded to a
// multiple of 4; Total Length counts what is written behind the header.
Written write_ipv4(MutableBytes out, std::size_t written, BytesView header) noexcept {
  const std::optional<std::size_t> n = tlv_options_end(header.subspan(kIpv4MinHeader), 3);
  if (!n) return std::unexpected(SerializeError::no_wire_form);
  const std::size_t length = kIpv4MinHeader + (*n + 3) / 4 * 4;
  if (length + written > 0xffff) return std::unexpected(SerializeError::no_wire_form);
  if (!room(out, written, length)) return std::unexpected(SerializeError::no_space);
  const MutableBytes dst = in_front(out, written, length);
  std::copy_n(header.begin(), kIpv4MinHeader + *n, dst.begin());
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(kIpv4MinHeader + *n), dst.end(), 0);
  dst[0] = static_cast<std::uint8_t>((header[0] & 0xf0) | length / 4);
  store_be16(dst, 2, static_cast<std::uint16_t>(length + written));
  store_be16(dst, 10, 0);
  store_be16(dst, 10, checksum_finish(checksum_add(0, dst)));
  return length;
}

// RFC 8200 3: Payload Length counts every byte behind the fixed header.
Written write_ipv6(MutableBytes out, std::size_t written, BytesView header) noexcept {
  if (written > 0xffff) return std::unexpected(SerializeError::no_wire_form);
  if (!room(out, written, kIpv6Header)) return std::unexpected(SerializeError::no_space);
  const MutableBytes dst = in_front(out, written, kIpv6Header);
  std::copy_n(header.begin(), kIpv6Header, dst.begin());
  store_be16(dst, 4, static_cast<std::uint16_t>(written));
  return kIpv6Header;
}

Written write_unchanged(MutableBytes out, std::size_t written, BytesView header) noexcept {
  if (!room(out, written, header.size())) return std::unexpected(SerializeError::no_space);
  std::copy(header.begin(), header.end(), in_front(out, written, header.size()).begin());
  return header.size();
}

}  // namespace

std::expected<BytesView, SerializeError> PacketView::serialize(MutableBytes out) noexcept {
  decode();
  if (d_.end != DecodeEnd::transport || d_.kind != TransportKind::tcp || !d_.tcp_readable ||
      d_.carrying == kNone) {
    return std::unexpected(SerializeError::no_wire_form);
  }
  const std::span<const Layer> ls = layers();
  for (const Layer& l : ls) {
    switch (l.type) {
      case LayerType::ipv4:
      case LayerType::ipv6:
      case LayerType::ipv6_hop_by_hop:
      case LayerType::ipv6_destination:
      case LayerType::tcp:
      case LayerType::raw_payload:
        break;
      default:
        return std::unexpected(SerializeError::no_wire_form);
    }
  }

  const BytesView in = span();
  const Layer& carrying = ls[d_.carrying];
  std::size_t written = 0;
  for (std::size_t i = ls.size(); i-- > 0;) {
    const Layer& l = ls[i];
    const BytesView header = in.subspan(l.offset, l.header_bytes);
    Written w = 0;
    switch (l.type) {
      case LayerType::raw_payload:
        w = write_unchanged(out, written, in.subspan(l.offset, l.end - l.offset));
        break;
      case LayerType::tcp:
        w = write_tcp(out, written, header, in, carrying);
        break;
      case LayerType::ipv4:
        w = write_ipv4(out, written, header);
        break;
      case LayerType::ipv6:
        // A Payload Length of 0 that reached a transport header is a
        // jumbogram: written back, its Jumbo Payload option would stand beside
        // a non-zero Payload Length, which RFC 2675 3 makes receivers discard.
        if (load_be16(header, 4) == 0) return std::unexpected(SerializeError::no_wire_form);
        w = write_ipv6(out, written, header);
        break;
      default:  // hop-by-hop and destination options
        w = write_unchanged(out, written, header);
        break;
    }
    if (!w) return std::unexpected(w.error());
    written += *w;
  }
  return BytesView{out.last(written)};
}

}  // namespace packet
