#include "packet/packet_view.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "packet/checksum.h"

namespace packet {

namespace {

// IP protocol numbers (IANA), as they stand in IPv4 Protocol and every IPv6
// Next Header field.
constexpr std::uint16_t proto_hop_by_hop = 0;
constexpr std::uint16_t proto_ipv4 = 4;
constexpr std::uint16_t proto_tcp = 6;
constexpr std::uint16_t proto_udp = 17;
constexpr std::uint16_t proto_rdp = 27;
constexpr std::uint16_t proto_ipv6 = 41;
constexpr std::uint16_t proto_routing = 43;
constexpr std::uint16_t proto_fragment = 44;
constexpr std::uint16_t proto_gre = 47;
constexpr std::uint16_t proto_ah = 51;
constexpr std::uint16_t proto_destination = 60;
constexpr std::uint16_t proto_ipip = 94;
constexpr std::uint16_t proto_etherip = 97;
constexpr std::uint16_t proto_sctp = 132;
constexpr std::uint16_t proto_udplite = 136;
constexpr std::uint16_t proto_mpls = 137;

constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_ipv6 = 0x86dd;
constexpr std::uint16_t ethertype_bridged = 0x6558;  // transparent Ethernet bridging
constexpr std::uint16_t ethertype_vlan = 0x8100;     // IEEE 802.1Q
constexpr std::uint16_t ethertype_qinq = 0x88a8;     // IEEE 802.1ad
constexpr std::uint16_t ethertype_mpls = 0x8847;
constexpr std::uint16_t ethertype_mpls_multicast = 0x8848;

constexpr std::size_t ipv4_min_header = 20;
constexpr std::size_t ipv6_header = 40;
constexpr std::size_t tcp_min_header = 20;
constexpr std::size_t udp_header = 8;
constexpr std::size_t sctp_header = 12;
constexpr std::size_t ethernet_header = 14;
constexpr std::size_t vlan_tag = 4;
constexpr std::size_t mpls_entry = 4;
constexpr std::size_t etherip_header = 2;

// Options in kind-length-value form with the one-byte End of Option List (0)
// and No-Operation (1) (RFC 791 3.1, RFC 9293 3.1). Returns the number of
// bytes up to and including the first End of Option List (the whole area
// without one), or nothing when an option is malformed: fewer than 2 bytes
// left for it, a length below `min_length`, or a length past the area.
std::optional<std::size_t> tlv_options_end(bytes_view area, std::size_t min_length) noexcept {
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

constexpr std::uint8_t option_jumbo_payload = 194;  // RFC 2675 2

// Hop-by-hop and destination options (RFC 8200 4.2): Pad1 is one byte, every
// other option is type, data length and data, all inside the header. Jumbo
// Payload options are reported through `jumbo` when it is given.
bool ipv6_options_ok(bytes_view area, JumboOption* jumbo) noexcept {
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
    if (jumbo != nullptr && type == option_jumbo_payload) {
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

}  // namespace

enum class PacketView::Walk : std::uint8_t { next, transport, no_transport, malformed };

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
    : bytes_(std::move(bytes)), size_(bytes_ ? size : 0), first_(first) {}

PacketView::PacketView(PacketView&& other) noexcept : first_(other.first_) {
  *this = std::move(other);
}

// Records are offsets, so they stay valid with the moved buffer. The moved-from
// view is left empty (and decodes as malformed).
PacketView& PacketView::operator=(PacketView&& other) noexcept {
  if (this == &other) return *this;
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  spill_ = std::move(other.spill_);
  other.spill_.clear();
  inline_ = other.inline_;
  count_ = std::exchange(other.count_, 0);
  transport_ = std::exchange(other.transport_, none);
  carrying_ = std::exchange(other.carrying_, none);
  raw_payload_ = std::exchange(other.raw_payload_, none);
  last_ip_ = std::exchange(other.last_ip_, none);
  first_ = other.first_;
  decoded_ = std::exchange(other.decoded_, false);
  end_ = other.end_;
  kind_ = other.kind_;
  tcp_readable_ = std::exchange(other.tcp_readable_, false);
  return *this;
}

PacketView::~PacketView() = default;

bytes_view PacketView::bytes() const noexcept { return span(); }

FirstLayer PacketView::first_layer() const noexcept { return first_; }

DecodeEnd PacketView::decode_end() noexcept {
  decode();
  return end_;
}

const Layer* PacketView::transport_layer() noexcept {
  decode();
  return record(transport_);
}

TransportKind PacketView::transport_kind() noexcept {
  decode();
  return kind_;
}

bytes_view PacketView::transport_payload() noexcept {
  decode();
  if (transport_ == none) return {};
  const Layer& t = records()[transport_];
  return span().subspan(t.offset + t.header_bytes, t.end - t.offset - t.header_bytes);
}

const Layer* PacketView::network_layer() noexcept {
  decode();
  return count_ == 0 ? nullptr : records();
}

const Layer* PacketView::carrying_ip_layer() noexcept {
  decode();
  return record(carrying_);
}

const Layer* PacketView::raw_payload_layer() noexcept {
  decode();
  return record(raw_payload_);
}

std::span<const Layer> PacketView::layers() noexcept {
  decode();
  return {records(), count_};
}

std::uint8_t PacketView::tcp_flags() noexcept {
  decode();
  if (transport_ == none || kind_ != TransportKind::tcp) return 0;
  const Layer& t = records()[transport_];
  return t.header_bytes > 13 ? bytes_[t.offset + 13] : 0;
}

void PacketView::set_tcp_flags(std::uint8_t flags) noexcept {
  decode();
  if (transport_ == none || kind_ != TransportKind::tcp) return;
  const Layer& t = records()[transport_];
  if (t.header_bytes > 13) bytes_[t.offset + 13] = flags;
}

mutable_bytes PacketView::tcp_header() noexcept {
  decode();
  if (transport_ == none || kind_ != TransportKind::tcp) return {};
  const Layer& t = records()[transport_];
  // A header too short for its Data Offset is recorded over all its data.
  if (t.header_bytes < tcp_min_header ||
      (std::size_t{bytes_[t.offset + 12]} >> 4) * 4 != t.header_bytes) {
    return {};
  }
  return {bytes_.get() + t.offset, t.header_bytes};
}

void PacketView::clear_payload() noexcept {
  decode();
  if (transport_ == none) return;
  Layer& t = records()[transport_];
  t.end = t.offset + t.header_bytes;
  if (raw_payload_ != none) {
    Layer& r = records()[raw_payload_];
    r.end = r.offset;
  }
}

std::uint32_t PacketView::push(LayerType type, std::size_t off, std::size_t header,
                               std::size_t end) noexcept {
  // decode_all() refuses buffers whose offsets do not fit in 32 bits.
  const Layer l{type, static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(header),
                static_cast<std::uint32_t>(end)};
  if (count_ < inline_layers) {
    inline_[count_] = l;
  } else {
    if (count_ == inline_layers) {
      spill_.reserve(4 * inline_layers);
      spill_.assign(inline_.begin(), inline_.end());
    }
    spill_.push_back(l);
  }
  return count_++;
}

void PacketView::decode_all() noexcept {
  decoded_ = true;
  if (size_ == 0 || size_ > 0xffffffff) {
    end_ = DecodeEnd::malformed;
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
  last_ip_ = none;
  switch (w) {
    case Walk::transport:
      end_ = DecodeEnd::transport;
      break;
    case Walk::malformed:
      end_ = DecodeEnd::malformed;
      break;
    default:
      end_ = DecodeEnd::no_transport;
  }
}

// RFC 791 3.1.
PacketView::Walk PacketView::walk_ipv4(Cursor& c) noexcept {
  const bytes_view b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < ipv4_min_header) return Walk::malformed;
  std::size_t total = load_be16(b, c.off + 2);
  if (total == 0) total = avail;  // as sent by segmentation offload
  const std::size_t ihl_bytes = std::size_t{b[c.off] & 0x0fu} * 4;
  if (total < ipv4_min_header || ihl_bytes < ipv4_min_header || ihl_bytes > total) {
    return Walk::malformed;
  }
  if (avail < ihl_bytes) return Walk::malformed;
  if (!tlv_options_end(b.subspan(c.off + ipv4_min_header, ihl_bytes - ipv4_min_header), 3)) {
    return Walk::malformed;
  }
  const std::size_t end = c.off + std::min(total, avail);
  last_ip_ = push(LayerType::ipv4, c.off, ihl_bytes, end);
  // More Fragments or a Fragment Offset: the transport header is not whole
  // here, or not here at all.
  if ((load_be16(b, c.off + 6) & 0x3fff) != 0) return Walk::no_transport;
  c = {Cursor::Step::protocol, b[c.off + 9], c.off + ihl_bytes, end};
  return Walk::next;
}

// RFC 8200 3, with the jumbogram rules of RFC 2675.
PacketView::Walk PacketView::walk_ipv6(Cursor& c) noexcept {
  const bytes_view b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < ipv6_header) return Walk::malformed;
  const std::size_t payload_length = load_be16(b, c.off + 4);
  const std::uint8_t next_header = b[c.off + 6];
  const std::size_t data = c.off + ipv6_header;
  const std::size_t data_avail = avail - ipv6_header;

  // Payload Length 0 is a jumbogram's, and a jumbogram begins with its
  // hop-by-hop header: such a packet takes the hop-by-hop path even without
  // data, where a missing Jumbo Payload option makes it malformed.
  if (next_header != proto_hop_by_hop || (data_avail == 0 && payload_length != 0)) {
    const std::size_t end = data + std::min(payload_length, data_avail);
    last_ip_ = push(LayerType::ipv6, c.off, ipv6_header, end);
    c = {Cursor::Step::protocol, next_header, data, end};
    return Walk::next;  // Payload Length 0: no data, which ends the walk
  }

  // The hop-by-hop header comes first and may change the payload's bound, so
  // it is read against all the data there is before the bound is known.
  if (data_avail < 2) return Walk::malformed;
  const std::size_t hbh_bytes = extension_bytes(b[data + 1]);
  if (hbh_bytes > data_avail) return Walk::malformed;
  JumboOption jumbo;
  if (!ipv6_options_ok(b.subspan(data + 2, hbh_bytes - 2), &jumbo)) return Walk::malformed;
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
  last_ip_ = push(LayerType::ipv6, c.off, ipv6_header, end);
  push(LayerType::ipv6_hop_by_hop, data, hbh_bytes, end);
  c = {Cursor::Step::protocol, b[data], data + hbh_bytes, end};
  return Walk::next;
}

PacketView::Walk PacketView::walk_protocol(Cursor& c) noexcept {
  const std::size_t avail = c.end - c.off;
  switch (c.number) {
    case proto_tcp:
      return walk_tcp(c);
    case proto_udp:
      return walk_udp(c);
    case proto_udplite:  // RFC 3828: Checksum Coverage does not bound the payload
      if (avail < udp_header) return Walk::no_transport;
      return take_transport(TransportKind::udplite, LayerType::udplite, c.off, udp_header, c.end);
    case proto_sctp:  // RFC 9260 3: the payload begins with the first chunk
      return take_transport(TransportKind::sctp, LayerType::sctp, c.off,
                            avail < sctp_header ? avail : sctp_header, c.end);
    case proto_rdp:
      return walk_rdp(c);
    case proto_hop_by_hop:
      return walk_options_header(c, LayerType::ipv6_hop_by_hop);
    case proto_destination:
      return walk_options_header(c, LayerType::ipv6_destination);
    case proto_routing:
      return walk_routing(c);
    case proto_fragment:
      if (avail >= 8) push(LayerType::ipv6_fragment, c.off, 8, c.end);
      return Walk::no_transport;
    case proto_ah:
      return walk_ah(c);
    case proto_ipv4:
    case proto_ipip:
      c.step = Cursor::Step::ipv4;
      return Walk::next;
    case proto_ipv6:
      c.step = Cursor::Step::ipv6;
      return Walk::next;
    case proto_gre:
      return walk_gre(c);
    case proto_etherip:  // RFC 3378 3: version and reserved bits, then the frame
      if (avail < etherip_header) return Walk::malformed;
      push(LayerType::etherip, c.off, etherip_header, c.end);
      c = {Cursor::Step::ethernet, 0, c.off + etherip_header, c.end};
      return Walk::next;
    case proto_mpls:  // RFC 4023 3
      c.step = Cursor::Step::mpls;
      return Walk::next;
    default:  // ESP, No Next Header, ICMP, ICMPv6, IGMP, OSPF, VRRP, ...
      return Walk::no_transport;
  }
}

// RFC 8200 4.3 and 4.6.
PacketView::Walk PacketView::walk_options_header(Cursor& c, LayerType type) noexcept {
  const bytes_view b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < 2) return Walk::malformed;
  const std::size_t length = extension_bytes(b[c.off + 1]);
  if (length > avail) return Walk::malformed;
  if (!ipv6_options_ok(b.subspan(c.off + 2, length - 2), nullptr)) return Walk::malformed;
  push(type, c.off, length, c.end);
  c = {Cursor::Step::protocol, b[c.off], c.off + length, c.end};
  return Walk::next;
}

// RFC 8200 4.4. Every routing header is walked by its Hdr Ext Len, whatever
// its Routing Type and layout: a receiver skips one whose Segments Left is 0
// (RFC 8200 4.4, and Linux for every type) and delivers what follows.
PacketView::Walk PacketView::walk_routing(Cursor& c) noexcept {
  const bytes_view b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < 2) return Walk::malformed;
  const std::size_t length = extension_bytes(b[c.off + 1]);
  if (length > avail) return Walk::malformed;
  push(LayerType::ipv6_routing, c.off, length, c.end);
  c = {Cursor::Step::protocol, b[c.off], c.off + length, c.end};
  return Walk::next;
}

// RFC 4302 2.2: Payload Len counts 32-bit words, minus 2.
PacketView::Walk PacketView::walk_ah(Cursor& c) noexcept {
  const bytes_view b = span();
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
  const bytes_view b = span();
  const std::size_t avail = c.end - c.off;
  if (avail < 4) return Walk::malformed;
  const std::uint8_t flags = b[c.off];
  // RFC 2784 2.3: Reserved0 bits 1, 4 and 5 (RFC 1701 routing, strict source
  // route, recursion) set: the packet is to be discarded.
  if ((flags & 0x4c) != 0) return Walk::malformed;
  const std::size_t length = 4 + ((flags & 0x80) != 0 ? 4 : 0) + ((flags & 0x20) != 0 ? 4 : 0) +
                             ((flags & 0x10) != 0 ? 4 : 0);
  if (length > avail) return Walk::malformed;
  push(LayerType::gre, c.off, length, c.end);
  const std::uint16_t protocol = load_be16(b, c.off + 2);
  c.off += length;
  if (protocol == ethertype_bridged) {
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
  if (c.end - c.off < ethernet_header) return Walk::malformed;
  push(LayerType::ethernet, c.off, ethernet_header, c.end);
  c = {Cursor::Step::ethertype, load_be16(span(), c.off + 12), c.off + ethernet_header, c.end};
  return Walk::next;
}

// The EtherType of an Ethernet header or VLAN tag.
PacketView::Walk PacketView::walk_ethertype(Cursor& c) noexcept {
  switch (c.number) {
    case ethertype_vlan:
    case ethertype_qinq:  // tag control information, then the next EtherType
      if (c.end - c.off < vlan_tag) return Walk::malformed;
      push(LayerType::vlan, c.off, vlan_tag, c.end);
      c = {Cursor::Step::ethertype, load_be16(span(), c.off + 2), c.off + vlan_tag, c.end};
      return Walk::next;
    case ethertype_ipv4:
      c.step = Cursor::Step::ipv4;
      return Walk::next;
    case ethertype_ipv6:
      c.step = Cursor::Step::ipv6;
      return Walk::next;
    case ethertype_mpls:
    case ethertype_mpls_multicast:
      c.step = Cursor::Step::mpls;
      return Walk::next;
    default:
      return Walk::no_transport;
  }
}

// RFC 3032 2.1: 4-byte entries down to the one with the S bit set.
PacketView::Walk PacketView::walk_mpls(Cursor& c) noexcept {
  const bytes_view b = span();
  std::size_t i = c.off;
  for (;;) {
    if (c.end - i < mpls_entry) return Walk::malformed;
    const bool bottom = (b[i + 2] & 0x01) != 0;
    i += mpls_entry;
    if (bottom) break;
  }
  push(LayerType::mpls, c.off, i - c.off, c.end);
  c = {Cursor::Step::by_nibble, 0, i, c.end};
  return Walk::next;
}

// RFC 9293 3.1.
PacketView::Walk PacketView::walk_tcp(const Cursor& c) noexcept {
  const bytes_view b = span();
  const std::size_t avail = c.end - c.off;
  const std::size_t header = avail < tcp_min_header ? 0 : (std::size_t{b[c.off + 12]} >> 4) * 4;
  if (header < tcp_min_header || header > avail) {
    return take_transport(TransportKind::tcp, LayerType::tcp, c.off, avail, c.end);
  }
  take_transport(TransportKind::tcp, LayerType::tcp, c.off, header, c.end);
  tcp_readable_ =
      tlv_options_end(b.subspan(c.off + tcp_min_header, header - tcp_min_header), 2).has_value();
  if (tcp_readable_ && header < avail) {
    raw_payload_ = push(LayerType::raw_payload, c.off + header, 0, c.end);
  }
  return Walk::transport;
}

// RFC 768. Length 0 is what a jumbogram carries (RFC 2675 4).
PacketView::Walk PacketView::walk_udp(const Cursor& c) noexcept {
  const std::size_t avail = c.end - c.off;
  if (avail < udp_header) {
    return take_transport(TransportKind::udp, LayerType::udp, c.off, avail, c.end);
  }
  const std::size_t length = load_be16(span(), c.off + 4);
  std::size_t end = c.end;
  if (length != 0) end = length < udp_header ? c.off + udp_header : c.off + std::min(length, avail);
  return take_transport(TransportKind::udp, LayerType::udp, c.off, udp_header, end);
}

// RFC 908 3.2: Header Length counts 16-bit units; a SYN header is 24 bytes,
// an EACK header holds 32-bit sequence numbers behind the 18 fixed bytes.
PacketView::Walk PacketView::walk_rdp(const Cursor& c) noexcept {
  const bytes_view b = span();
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
  transport_ = push(type, off, header, end);
  kind_ = kind;
  carrying_ = last_ip_;
  return Walk::transport;
}

// Serialisation. Each writer places its header in front of the `written`
// bytes already at the end of `out`.

namespace {

using Written = std::expected<std::size_t, SerializeError>;

constexpr bool room(mutable_bytes out, std::size_t written, std::size_t need) noexcept {
  return out.size() - written >= need;
}

mutable_bytes in_front(mutable_bytes out, std::size_t written, std::size_t n) noexcept {
  return out.subspan(out.size() - written - n, n);
}

// The IP header whose addresses go into the TCP checksum.
struct PseudoHeader {
  bool ipv6;
  bytes_view src;
  bytes_view dst;
};

// RFC 9293 3.1, options kept in order; an End of Option List that does not end
// on a 4-byte boundary is padded with zeros to the next one instead of keeping
// the bytes behind it. The checksum covers the pseudo-header, the header and
// the `written` data bytes behind it (RFC 9293 3.1, RFC 8200 8.1).
Written write_tcp(mutable_bytes out, std::size_t written, bytes_view header,
                  const PseudoHeader& pseudo) noexcept {
  const bytes_view area = header.subspan(tcp_min_header);
  const std::optional<std::size_t> n = tlv_options_end(area, 2);
  if (!n) return std::unexpected(SerializeError::no_wire_form);
  const bool aligned = *n % 4 == 0;
  const std::size_t pad = aligned ? area.size() - *n : 4 - *n % 4;
  const std::size_t length = tcp_min_header + *n + pad;
  const std::size_t segment = length + written;
  if (!pseudo.ipv6 && segment > 0xffff) return std::unexpected(SerializeError::no_wire_form);
  if (!room(out, written, length)) return std::unexpected(SerializeError::no_space);
  const mutable_bytes dst = in_front(out, written, length);
  std::copy_n(header.begin(), tcp_min_header + *n, dst.begin());
  const auto options_end = dst.begin() + static_cast<std::ptrdiff_t>(tcp_min_header + *n);
  if (aligned) {
    std::copy(area.begin() + static_cast<std::ptrdiff_t>(*n), area.end(), options_end);
  } else {
    std::fill(options_end, dst.end(), 0);
  }
  // Data offset, three reserved bits zero, NS kept; byte 13 as it stands.
  dst[12] = static_cast<std::uint8_t>((length / 4) << 4 | (header[12] & 0x01));
  store_be16(dst, 16, 0);
  std::uint64_t sum = pseudo.ipv6
                          ? ipv6_pseudo_header_sum(pseudo.src, pseudo.dst,
                                                   static_cast<std::uint32_t>(segment), proto_tcp)
                          : ipv4_pseudo_header_sum(pseudo.src, pseudo.dst, proto_tcp,
                                                   static_cast<std::uint16_t>(segment));
  sum = checksum_add(sum, out.last(segment));
  store_be16(dst, 16, checksum_finish(sum));
  return length;
}

// RFC 791 3.1: options up to the first End of Option List, zero-padded to a
// multiple of 4; Total Length counts what is written behind the header.
Written write_ipv4(mutable_bytes out, std::size_t written, bytes_view header) noexcept {
  const std::optional<std::size_t> n = tlv_options_end(header.subspan(ipv4_min_header), 3);
  if (!n) return std::unexpected(SerializeError::no_wire_form);
  const std::size_t length = ipv4_min_header + (*n + 3) / 4 * 4;
  if (length + written > 0xffff) return std::unexpected(SerializeError::no_wire_form);
  if (!room(out, written, length)) return std::unexpected(SerializeError::no_space);
  const mutable_bytes dst = in_front(out, written, length);
  std::copy_n(header.begin(), ipv4_min_header + *n, dst.begin());
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(ipv4_min_header + *n), dst.end(), 0);
  dst[0] = static_cast<std::uint8_t>((header[0] & 0xf0) | length / 4);
  store_be16(dst, 2, static_cast<std::uint16_t>(length + written));
  store_be16(dst, 10, 0);
  store_be16(dst, 10, checksum_finish(checksum_add(0, dst)));
  return length;
}

// RFC 8200 3: Payload Length counts every byte behind the fixed header.
Written write_ipv6(mutable_bytes out, std::size_t written, bytes_view header) noexcept {
  if (written > 0xffff) return std::unexpected(SerializeError::no_wire_form);
  if (!room(out, written, ipv6_header)) return std::unexpected(SerializeError::no_space);
  const mutable_bytes dst = in_front(out, written, ipv6_header);
  std::copy_n(header.begin(), ipv6_header, dst.begin());
  store_be16(dst, 4, static_cast<std::uint16_t>(written));
  return ipv6_header;
}

Written write_unchanged(mutable_bytes out, std::size_t written, bytes_view header) noexcept {
  if (!room(out, written, header.size())) return std::unexpected(SerializeError::no_space);
  std::copy(header.begin(), header.end(), in_front(out, written, header.size()).begin());
  return header.size();
}

}  // namespace

std::expected<bytes_view, SerializeError> PacketView::serialize(mutable_bytes out) noexcept {
  decode();
  if (end_ != DecodeEnd::transport || kind_ != TransportKind::tcp || !tcp_readable_ ||
      carrying_ == none) {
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

  const bytes_view in = span();
  const Layer& carrying = ls[carrying_];
  const PseudoHeader pseudo = carrying.type == LayerType::ipv4
                                  ? PseudoHeader{false, in.subspan(carrying.offset + 12, 4),
                                                 in.subspan(carrying.offset + 16, 4)}
                                  : PseudoHeader{true, in.subspan(carrying.offset + 8, 16),
                                                 in.subspan(carrying.offset + 24, 16)};
  std::size_t written = 0;
  for (std::size_t i = ls.size(); i-- > 0;) {
    const Layer& l = ls[i];
    const bytes_view header = in.subspan(l.offset, l.header_bytes);
    Written w = 0;
    switch (l.type) {
      case LayerType::raw_payload:
        w = write_unchanged(out, written, in.subspan(l.offset, l.end - l.offset));
        break;
      case LayerType::tcp:
        w = write_tcp(out, written, header, pseudo);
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
  return bytes_view{out.last(written)};
}

}  // namespace packet
