#include "packet/packet_view.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "packet/checksum.h"
#include "packet/tcp.h"
#include "packet/wire.h"

namespace packet {

using namespace wire;

enum class PacketView::Walk : std::uint8_t { next, transport, no_transport, malformed };

namespace {

constexpr std::uint8_t kOptionPad1 = 0;
constexpr std::uint8_t kOptionPadN = 1;
// net.ipv6.max_hbh_opts_number and max_dst_opts_number, by default.
constexpr std::size_t kMaxOptionsPerHeader = 8;
constexpr std::size_t kMaxPaddingRun = 7;

// The hop-by-hop options Linux processes: Router Alert, CALIPSO, IOAM and
// Jumbo Payload. It knows no destination option (Home Address only with
// Mobile IPv6, which drops it without a security association).
constexpr bool known_option(LayerType header, std::uint8_t type) noexcept {
  if (header != LayerType::ipv6_hop_by_hop) return false;
  return type == 0x05 || type == 0x07 || type == 0x31 || type == kOptionJumboPayload;
}

// Whether Linux takes the options of a hop-by-hop or destination options
// header (net/ipv6/exthdrs.c, ip6_parse_tlv) rather than drop the packet: it
// drops it for a run of padding longer than 7 bytes, a PadN byte other than 0
// (RFC 4942 2.1.9.5), more than 8 other options, and an option it does not
// know whose two high bits say discard (01, 10 and 11, RFC 8200 4.2). It reads
// destination options only after the INPUT hook, so such a packet reaches
// the queue and then nobody. `area` is the header without its first 2 bytes.
bool host_takes_options(BytesView area, LayerType header) noexcept {
  std::size_t padding = 0;
  std::size_t options = 0;
  std::size_t i = 0;
  while (i < area.size()) {
    const std::uint8_t type = area[i];
    if (type == kOptionPad1) {
      if (++padding > kMaxPaddingRun) return false;
      ++i;
      continue;
    }
    if (area.size() - i < 2 || std::size_t{area[i + 1]} > area.size() - i - 2) return false;
    const std::size_t bytes = std::size_t{2} + area[i + 1];
    if (type == kOptionPadN) {
      padding += bytes;
      if (padding > kMaxPaddingRun) return false;
      for (std::size_t k = 2; k < bytes; ++k) {
        if (area[i + k] != 0) return false;
      }
    } else {
      padding = 0;
      if (++options > kMaxOptionsPerHeader) return false;
      if (!known_option(header, type) && (type & 0xc0) != 0) return false;
    }
    i += bytes;
  }
  return true;
}

}  // namespace

// Where the walk stands: the header to read next (`step`, with the protocol
// number or EtherType that selected it) at [off, end), `end` being the end of
// the data as bounded by every header in front of it.
struct PacketView::Cursor {
  enum class Step : std::uint8_t { ipv4, ipv6, protocol, ethernet, ethertype, mpls, by_nibble };
  Step step;
  std::uint16_t number;
  std::size_t off;
  std::size_t end;
};

PacketView::PacketView(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size,
                       FirstLayer first) noexcept
    : owned_(std::move(bytes)), bytes_(owned_.get()), size_(owned_ ? size : 0), first_(first) {}

PacketView::PacketView(MutableBytes bytes, FirstLayer first) noexcept
    : bytes_(bytes.data()), size_(bytes.size()), first_(first) {}

// Records are offsets, so they stay valid with the moved buffer. The moved-from
// view is left empty (and decodes as malformed).
PacketView::PacketView(PacketView&& other) noexcept
    : owned_(std::move(other.owned_)),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      first_(other.first_),
      d_(std::exchange(other.d_, Decoded{})) {}

PacketView& PacketView::operator=(PacketView&& other) noexcept {
  if (this == &other) return *this;
  owned_ = std::move(other.owned_);
  bytes_ = std::exchange(other.bytes_, nullptr);
  size_ = std::exchange(other.size_, 0);
  first_ = other.first_;
  d_ = std::exchange(other.d_, Decoded{});
  return *this;
}

PacketView::~PacketView() = default;

BytesView PacketView::bytes() const noexcept { return span(); }

FirstLayer PacketView::first_layer() const noexcept { return first_; }

DecodeEnd PacketView::decode_end() noexcept {
  decode();
  return d_.end;
}

const Layer* PacketView::transport_layer() noexcept {
  decode();
  return record(d_.transport);
}

TransportKind PacketView::transport_kind() noexcept {
  decode();
  return d_.kind;
}

BytesView PacketView::transport_payload() noexcept {
  decode();
  if (d_.transport == kNone) return {};
  const Layer& t = records()[d_.transport];
  return span().subspan(t.offset + t.header_bytes, t.end - t.offset - t.header_bytes);
}

const Layer* PacketView::network_layer() noexcept {
  decode();
  return d_.count == 0 ? nullptr : records();
}

const Layer* PacketView::carrying_ip_layer() noexcept {
  decode();
  return record(d_.carrying);
}

const Layer* PacketView::raw_payload_layer() noexcept {
  decode();
  return record(d_.raw_payload);
}

std::span<const Layer> PacketView::layers() noexcept {
  decode();
  return {records(), d_.count};
}

std::uint8_t PacketView::tcp_flags() noexcept {
  decode();
  if (d_.transport == kNone || d_.kind != TransportKind::tcp) return 0;
  const Layer& t = records()[d_.transport];
  return t.header_bytes > kTcpFlagsAt ? bytes_[t.offset + kTcpFlagsAt] : 0;
}

void PacketView::set_tcp_flags(std::uint8_t flags) noexcept {
  decode();
  if (d_.transport == kNone || d_.kind != TransportKind::tcp) return;
  const Layer& t = records()[d_.transport];
  if (t.header_bytes > kTcpFlagsAt) bytes_[t.offset + kTcpFlagsAt] = flags;
}

MutableBytes PacketView::tcp_header() noexcept {
  decode();
  if (d_.transport == kNone || d_.kind != TransportKind::tcp) return {};
  const Layer& t = records()[d_.transport];
  // A header too short for its Data Offset is recorded over all its data.
  if (t.header_bytes < kTcpMinHeaderBytes ||
      tcp_header_bytes(bytes_[t.offset + kTcpDataOffsetAt]) != t.header_bytes) {
    return {};
  }
  return {bytes_ + t.offset, t.header_bytes};
}

void PacketView::clear_payload() noexcept {
  decode();
  if (d_.transport == kNone) return;
  Layer& t = records()[d_.transport];
  t.end = t.offset + t.header_bytes;
  if (d_.raw_payload != kNone) {
    Layer& r = records()[d_.raw_payload];
    r.end = r.offset;
  }
}

std::uint32_t PacketView::push(LayerType type, std::size_t off, std::size_t header,
                               std::size_t end) noexcept {
  // decode_all() refuses buffers whose offsets do not fit in 32 bits.
  const Layer l{type, static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(header),
                static_cast<std::uint32_t>(end)};
  if (d_.count < kInlineLayers) {
    d_.inline_records[d_.count] = l;
  } else {
    if (d_.count == kInlineLayers) {
      d_.spill.reserve(4 * kInlineLayers);
      d_.spill.assign(d_.inline_records.begin(), d_.inline_records.end());
    }
    d_.spill.push_back(l);
  }
  return d_.count++;
}

void PacketView::decode_all() noexcept {
  d_.decoded = true;
  if (size_ == 0 || size_ > 0xffffffff) {
    d_.end = DecodeEnd::malformed;
    return;
  }
  using Step = Cursor::Step;
  Cursor c{first_ == FirstLayer::ipv4 ? Step::ipv4 : Step::ipv6, 0, 0, size_};
  Walk w = Walk::next;
  // Every step either ends the walk or moves `c.off` forward by at least one
  // byte, so the walk ends for any input; there is no bound on its depth.
  while (w == Walk::next) {
    if (c.off == c.end) {
      w = Walk::no_transport;  // a header with no data after it
      break;
    }
    switch (c.step) {
      case Step::ipv4:
        w = walk_ipv4(c);
        break;
      case Step::ipv6:
        w = walk_ipv6(c);
        break;
      case Step::protocol:
        w = walk_protocol(c);
        break;
      case Step::ethernet:
        w = walk_ethernet(c);
        break;
      case Step::ethertype:
        w = walk_ethertype(c);
        break;
      case Step::mpls:
        w = walk_mpls(c);
        break;
      case Step::by_nibble:
        // RFC 4023 / RFC 3032: the label stack does not say what follows;
        // the IP version nibble does.
        switch (bytes_[c.off] >> 4) {
          case 4:
            c.step = Step::ipv4;
            break;
          case 6:
            c.step = Step::ipv6;
            break;
          default:
            w = Walk::no_transport;
        }
        break;
    }
  }
  d_.last_ip = kNone;
  switch (w) {
    case Walk::transport:
      d_.end = DecodeEnd::transport;
      break;
    case Walk::malformed:
      d_.end = DecodeEnd::malformed;
      break;
    default:
      d_.end = DecodeEnd::no_transport;
  }
}

// RFC 791 3.1.
PacketView::Walk PacketView::walk_ipv4(Cursor& c) noexcept {
  const BytesView b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < kIpv4MinHeader) return Walk::malformed;
  std::size_t total = load_be16(b, c.off + 2);
  if (total == 0) total = avail;  // as sent by segmentation offload
  const std::size_t ihl_bytes = std::size_t{b[c.off] & 0x0fu} * 4;
  if (total < kIpv4MinHeader || ihl_bytes < kIpv4MinHeader || ihl_bytes > total) {
    return Walk::malformed;
  }
  if (avail < ihl_bytes) return Walk::malformed;
  if (!tlv_options_end(b.subspan(c.off + kIpv4MinHeader, ihl_bytes - kIpv4MinHeader), 3)) {
    return Walk::malformed;
  }
  const std::size_t end = c.off + std::min(total, avail);
  d_.last_ip = push(LayerType::ipv4, c.off, ihl_bytes, end);
  // More Fragments or a Fragment Offset: the transport header is not whole
  // here, or not here at all.
  if ((load_be16(b, c.off + 6) & 0x3fff) != 0) return Walk::no_transport;
  c = {Cursor::Step::protocol, b[c.off + 9], c.off + ihl_bytes, end};
  return Walk::next;
}

// RFC 8200 3, with the jumbogram rules of RFC 2675.
PacketView::Walk PacketView::walk_ipv6(Cursor& c) noexcept {
  const BytesView b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < kIpv6Header) return Walk::malformed;
  const std::size_t payload_length = load_be16(b, c.off + 4);
  const std::uint8_t next_header = b[c.off + 6];
  const std::size_t data = c.off + kIpv6Header;
  const std::size_t data_avail = avail - kIpv6Header;

  // Payload Length 0 is a jumbogram's, and a jumbogram begins with its
  // hop-by-hop header: such a packet takes the hop-by-hop path even without
  // data, where a missing Jumbo Payload option makes it malformed.
  if (next_header != kProtoHopByHop || (data_avail == 0 && payload_length != 0)) {
    const std::size_t end = data + std::min(payload_length, data_avail);
    d_.last_ip = push(LayerType::ipv6, c.off, kIpv6Header, end);
    c = {Cursor::Step::protocol, next_header, data, end};
    return Walk::next;  // Payload Length 0: no data, which ends the walk
  }

  // The hop-by-hop header comes first and may change the payload's bound, so
  // it is read against all the data there is before the bound is known.
  if (data_avail < 2) return Walk::malformed;
  const std::size_t hbh_bytes = extension_bytes(b[data + 1]);
  if (hbh_bytes > data_avail) return Walk::malformed;
  JumboOption jumbo;
  if (!ipv6_options_ok(b.subspan(data + 2, hbh_bytes - 2), &jumbo) ||
      !host_takes_options(b.subspan(data + 2, hbh_bytes - 2), LayerType::ipv6_hop_by_hop)) {
    return Walk::malformed;
  }
  std::size_t end = 0;
  if (jumbo.count != 0) {
    if (jumbo.count != 1 || jumbo.data_bytes != 4 || jumbo.value <= 0xffff || payload_length != 0) {
      return Walk::malformed;
    }
    end = data + std::min(std::size_t{jumbo.value}, data_avail);
  } else {
    // RFC 2675 3: Payload Length 0 without a Jumbo Payload option is an error.
    // Linux trims a packet to its Payload Length only when that is not 0 and
    // delivers the whole frame otherwise, so nothing here may pass unjudged.
    if (payload_length == 0) return Walk::malformed;
    end = data + std::min(payload_length, data_avail);
    if (hbh_bytes > end - data) return Walk::malformed;
  }
  d_.last_ip = push(LayerType::ipv6, c.off, kIpv6Header, end);
  push(LayerType::ipv6_hop_by_hop, data, hbh_bytes, end);
  c = {Cursor::Step::protocol, b[data], data + hbh_bytes, end};
  return Walk::next;
}

PacketView::Walk PacketView::walk_protocol(Cursor& c) noexcept {
  const std::size_t avail = c.end - c.off;
  // IPv6 extension headers mean nothing behind IPv4: Linux has no handler
  // for them there.
  const bool behind_ipv6 = d_.last_ip != kNone && records()[d_.last_ip].type == LayerType::ipv6;
  switch (c.number) {
    case kProtoTcp:
      return walk_tcp(c);
    case kProtoUdp:
      return walk_udp(c);
    case kProtoUdplite:  // RFC 3828: Checksum Coverage does not bound the payload
      if (avail < kUdpHeader) return Walk::no_transport;
      return take_transport(TransportKind::udplite, LayerType::udplite, c.off, kUdpHeader, c.end);
    case kProtoSctp:  // RFC 9260 3: the payload begins with the first chunk
      return take_transport(TransportKind::sctp, LayerType::sctp, c.off,
                            avail < kSctpHeader ? avail : kSctpHeader, c.end);
    case kProtoRdp:
      return walk_rdp(c);
    case kProtoHopByHop:
      // Only right behind the IPv6 header (walk_ipv6). Anywhere else Linux
      // has no handler for it and drops the packet.
      return Walk::malformed;
    case kProtoDestination:
      if (!behind_ipv6) return Walk::malformed;
      return walk_options_header(c, LayerType::ipv6_destination);
    case kProtoRouting:
      if (!behind_ipv6) return Walk::malformed;
      return walk_routing(c);
    case kProtoFragment:
      if (!behind_ipv6) return Walk::malformed;
      return walk_fragment(c);
    case kProtoAh:
      return walk_ah(c);
    case kProtoIpv4:
    case kProtoIpip:
      c.step = Cursor::Step::ipv4;
      return Walk::next;
    case kProtoIpv6:
      c.step = Cursor::Step::ipv6;
      return Walk::next;
    case kProtoGre:
      return walk_gre(c);
    case kProtoEtherip:  // RFC 3378 3: version and reserved bits, then the frame
      if (avail < kEtheripHeader) return Walk::malformed;
      push(LayerType::etherip, c.off, kEtheripHeader, c.end);
      c = {Cursor::Step::ethernet, 0, c.off + kEtheripHeader, c.end};
      return Walk::next;
    case kProtoMpls:  // RFC 4023 3
      c.step = Cursor::Step::mpls;
      return Walk::next;
    default:  // ESP, No Next Header, ICMP, ICMPv6, IGMP, OSPF, VRRP, ...
      return Walk::no_transport;
  }
}

// RFC 8200 4.3 and 4.6.
PacketView::Walk PacketView::walk_options_header(Cursor& c, LayerType type) noexcept {
  const BytesView b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < 2) return Walk::malformed;
  const std::size_t length = extension_bytes(b[c.off + 1]);
  if (length > avail) return Walk::malformed;
  if (!ipv6_options_ok(b.subspan(c.off + 2, length - 2), nullptr) ||
      !host_takes_options(b.subspan(c.off + 2, length - 2), type)) {
    return Walk::malformed;
  }
  push(type, c.off, length, c.end);
  c = {Cursor::Step::protocol, b[c.off], c.off + length, c.end};
  return Walk::next;
}

// RFC 8200 4.4. A routing header is walked by its Hdr Ext Len when Linux
// skips it, which it does for every type with Segments Left 0 except three
// (ipv6_rthdr_rcv). With Segments Left above 0 the packet is for another
// node: Linux drops it or forwards it, and never delivers it as it stands.
// Mobile IPv6 (type 2), RPL (3) and Segment Routing (4) headers it drops
// even with Segments Left 0 unless the kernel or the device is set up for
// them (Mobile IPv6 built in drops a type 2 header it did not process;
// rpl_seg_enabled, seg6_enabled), settings the worker cannot see. All of
// these are malformed here: the worker never follows a packet that may reach
// nobody.
PacketView::Walk PacketView::walk_routing(Cursor& c) noexcept {
  const BytesView b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < 2) return Walk::malformed;
  const std::size_t length = extension_bytes(b[c.off + 1]);
  if (length > avail) return Walk::malformed;
  const std::uint8_t type = b[c.off + 2];
  const std::uint8_t segments_left = b[c.off + 3];
  if (segments_left != 0 || (type >= 2 && type <= 4)) return Walk::malformed;
  push(LayerType::ipv6_routing, c.off, length, c.end);
  c = {Cursor::Step::protocol, b[c.off], c.off + length, c.end};
  return Walk::next;
}

// RFC 8200 4.5 as Linux reads it (ipv6_frag_rcv). A fragment header with
// Fragment Offset 0 and M clear (an atomic fragment, RFC 6946) says the packet
// is whole: Linux skips the header and delivers what follows without waiting
// for any reassembly, so the walk goes on. Linux drops the packet for a second
// fragment header, a fragment header in a jumbogram, or one cut short.
PacketView::Walk PacketView::walk_fragment(Cursor& c) noexcept {
  constexpr std::size_t kFragmentHeader = 8;
  constexpr std::uint16_t kOffsetAndMore = 0xfff9;
  const BytesView b = span();
  if (c.end - c.off < kFragmentHeader) return Walk::malformed;
  const Layer* const ip = records() + d_.last_ip;
  if (load_be16(b, ip->offset + 4) == 0) return Walk::malformed;
  for (const Layer* l = ip + 1; l != records() + d_.count; ++l) {
    if (l->type == LayerType::ipv6_fragment) return Walk::malformed;
  }
  push(LayerType::ipv6_fragment, c.off, kFragmentHeader, c.end);
  if ((load_be16(b, c.off + 2) & kOffsetAndMore) != 0) return Walk::no_transport;
  c = {Cursor::Step::protocol, b[c.off], c.off + kFragmentHeader, c.end};
  return Walk::next;
}

// RFC 4302 2.2: Payload Len counts 32-bit words, minus 2.
PacketView::Walk PacketView::walk_ah(Cursor& c) noexcept {
  const BytesView b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < 2) return Walk::malformed;
  const std::size_t length = (std::size_t{b[c.off + 1]} + 2) * 4;
  if (length < 12 || length > avail) return Walk::malformed;
  push(LayerType::ah, c.off, length, c.end);
  c = {Cursor::Step::protocol, b[c.off], c.off + length, c.end};
  return Walk::next;
}

// RFC 2784 with the Key and Sequence Number fields of RFC 2890.
PacketView::Walk PacketView::walk_gre(Cursor& c) noexcept {
  const BytesView b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < 4) return Walk::malformed;
  const std::uint8_t flags = b[c.off];
  // RFC 2784 2.3: Reserved0 bits 1, 4 and 5 (RFC 1701 routing, strict source
  // route, recursion) set: the packet is to be discarded.
  if ((flags & 0x4c) != 0) return Walk::malformed;
  const std::size_t length = std::size_t{4} + ((flags & 0x80) != 0 ? 4u : 0u) +
                             ((flags & 0x20) != 0 ? 4u : 0u) + ((flags & 0x10) != 0 ? 4u : 0u);
  if (length > avail) return Walk::malformed;
  push(LayerType::gre, c.off, length, c.end);
  const std::uint16_t protocol = load_be16(b, c.off + 2);
  c.off += length;
  if (protocol == kEthertypeBridged) {
    c.step = Cursor::Step::ethernet;
    return Walk::next;
  }
  // Otherwise the Protocol Type is an EtherType (RFC 2784 2.4).
  c.step = Cursor::Step::ethertype;
  c.number = protocol;
  return Walk::next;
}

// An Ethernet II header without FCS, as GRE (0x6558) and EtherIP carry it.
PacketView::Walk PacketView::walk_ethernet(Cursor& c) noexcept {
  if (c.end - c.off < kEthernetHeader) return Walk::malformed;
  push(LayerType::ethernet, c.off, kEthernetHeader, c.end);
  c = {Cursor::Step::ethertype, load_be16(span(), c.off + 12), c.off + kEthernetHeader, c.end};
  return Walk::next;
}

// The EtherType of an Ethernet header or VLAN tag.
PacketView::Walk PacketView::walk_ethertype(Cursor& c) noexcept {
  switch (c.number) {
    case kEthertypeVlan:
    case kEthertypeQinq:  // tag control information, then the next EtherType
      if (c.end - c.off < kVlanTag) return Walk::malformed;
      push(LayerType::vlan, c.off, kVlanTag, c.end);
      c = {Cursor::Step::ethertype, load_be16(span(), c.off + 2), c.off + kVlanTag, c.end};
      return Walk::next;
    case kEthertypeIpv4:
      c.step = Cursor::Step::ipv4;
      return Walk::next;
    case kEthertypeIpv6:
      c.step = Cursor::Step::ipv6;
      return Walk::next;
    case kEthertypeMpls:
    case kEthertypeMplsMulticast:
      c.step = Cursor::Step::mpls;
      return Walk::next;
    default:
      return Walk::no_transport;
  }
}

// RFC 3032 2.1: 4-byte entries down to the one with the S bit set.
PacketView::Walk PacketView::walk_mpls(Cursor& c) noexcept {
  const BytesView b = span();
  std::size_t i = c.off;
  for (;;) {
    if (c.end - i < kMplsEntry) return Walk::malformed;
    const bool bottom = (b[i + 2] & 0x01) != 0;
    i += kMplsEntry;
    if (bottom) break;
  }
  push(LayerType::mpls, c.off, i - c.off, c.end);
  c = {Cursor::Step::by_nibble, 0, i, c.end};
  return Walk::next;
}

// RFC 9293 3.1.
PacketView::Walk PacketView::walk_tcp(const Cursor& c) noexcept {
  const BytesView b = span();
  const std::size_t avail = c.end - c.off;
  const std::size_t header =
      avail < kTcpMinHeaderBytes ? 0 : tcp_header_bytes(b[c.off + kTcpDataOffsetAt]);
  if (header < kTcpMinHeaderBytes || header > avail) {
    return take_transport(TransportKind::tcp, LayerType::tcp, c.off, avail, c.end);
  }
  take_transport(TransportKind::tcp, LayerType::tcp, c.off, header, c.end);
  d_.tcp_readable =
      tlv_options_end(b.subspan(c.off + kTcpMinHeaderBytes, header - kTcpMinHeaderBytes), 2)
          .has_value();
  if (d_.tcp_readable && header < avail) {
    d_.raw_payload = push(LayerType::raw_payload, c.off + header, 0, c.end);
  }
  return Walk::transport;
}

// RFC 768. Length 0 is what a jumbogram carries (RFC 2675 4).
PacketView::Walk PacketView::walk_udp(const Cursor& c) noexcept {
  const std::size_t avail = c.end - c.off;
  if (avail < kUdpHeader) {
    return take_transport(TransportKind::udp, LayerType::udp, c.off, avail, c.end);
  }
  const std::size_t length = load_be16(span(), c.off + 4);
  std::size_t end = c.end;
  if (length != 0) end = length < kUdpHeader ? c.off + kUdpHeader : c.off + std::min(length, avail);
  return take_transport(TransportKind::udp, LayerType::udp, c.off, kUdpHeader, end);
}

// RFC 908 3.2: Header Length counts 16-bit units; a SYN header is 24 bytes,
// an EACK header holds 32-bit sequence numbers behind the 18 fixed bytes.
PacketView::Walk PacketView::walk_rdp(const Cursor& c) noexcept {
  const BytesView b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < 2) return Walk::no_transport;
  const std::uint8_t flags = b[c.off];
  const bool syn = (flags & 0x80) != 0;
  const bool eack = (flags & 0x20) != 0;
  const std::size_t header = std::size_t{b[c.off + 1]} * 2;
  if (header < 18 || (syn && header != 24) || (eack && !syn && (header - 18) % 4 != 0) ||
      header > avail) {
    return Walk::no_transport;
  }
  const std::size_t data_length = load_be16(b, c.off + 4);
  if (data_length > avail - header) return Walk::no_transport;
  return take_transport(TransportKind::rdp, LayerType::rdp, c.off, header,
                        c.off + header + data_length);
}

PacketView::Walk PacketView::take_transport(TransportKind kind, LayerType type, std::size_t off,
                                            std::size_t header, std::size_t end) noexcept {
  d_.transport = push(type, off, header, end);
  d_.kind = kind;
  d_.carrying = d_.last_ip;
  return Walk::transport;
}

IpAddresses ip_addresses(BytesView b, const Layer& ip) noexcept {
  return ip.type == LayerType::ipv4
             ? IpAddresses{b.subspan(ip.offset + kIpv4SourceAt, kIpv4AddressBytes),
                           b.subspan(ip.offset + kIpv4DestinationAt, kIpv4AddressBytes)}
             : IpAddresses{b.subspan(ip.offset + kIpv6SourceAt, kIpv6AddressBytes),
                           b.subspan(ip.offset + kIpv6DestinationAt, kIpv6AddressBytes)};
}

std::uint64_t tcp_pseudo_header_sum(BytesView b, const Layer& ip,
                                    std::size_t segment_bytes) noexcept {
  constexpr auto kTcp = static_cast<std::uint8_t>(kProtoTcp);
  const IpAddresses a = ip_addresses(b, ip);
  return ip.type == LayerType::ipv4
             ? ipv4_pseudo_header_sum(a.source, a.destination, kTcp,
                                      static_cast<std::uint16_t>(segment_bytes))
             : ipv6_pseudo_header_sum(a.source, a.destination,
                                      static_cast<std::uint32_t>(segment_bytes), kTcp);
}

std::uint64_t tcp_pseudo_header_sum(PacketView& p, std::size_t segment_bytes) noexcept {
  return tcp_pseudo_header_sum(p.bytes(), *p.carrying_ip_layer(), segment_bytes);
}

}  // namespace packet
