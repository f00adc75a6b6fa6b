// packet_builder.h
// Test helper: builds valid packets header by header from the outside in.
// build() fills in every next-protocol field, length, EtherType, MPLS
// bottom-of-stack bit and checksum, with a checksum routine of its own so that
// the packets do not depend on the code under test. The breakers (with_byte,
// with_be16, truncated, appended) then make one edit to a valid packet.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "packet/packet_view.h"

namespace packet_test {

using Bytes = std::vector<std::uint8_t>;

// ---- Breakers: one edit of a valid packet.

inline Bytes with_byte(Bytes b, std::size_t off, std::uint8_t v) {
  b.at(off) = v;
  return b;
}

inline Bytes with_be16(Bytes b, std::size_t off, std::uint16_t v) {
  b.at(off) = static_cast<std::uint8_t>(v >> 8);
  b.at(off + 1) = static_cast<std::uint8_t>(v);
  return b;
}

// The first `n` bytes of `b`, as a capture that ends early.
inline Bytes truncated(Bytes b, std::size_t n) {
  b.resize(std::min(n, b.size()));
  return b;
}

inline Bytes appended(Bytes b, const Bytes& tail) {
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// `n` bytes of printable filler: a, b, c, ...
inline Bytes filler(std::size_t n, std::uint8_t first = 'a') {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i % 26);
  return b;
}

// A view over a copy of `b`, IPv4 or IPv6 by the first nibble, as the
// receive path makes it.
inline packet::PacketView make_view(const Bytes& b) {
  auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(b.size());
  std::copy(b.begin(), b.end(), copy.get());
  return packet::PacketView(std::move(copy), b.size(), packet::first_layer_of(b));
}

// ---- Header fields that tests choose; everything derived is filled by build().

struct Ipv4 {
  std::uint8_t tos = 0;
  std::uint16_t id = 0x1c46;
  std::uint16_t flags_fragment = 0x4000;  // DF
  std::uint8_t ttl = 64;
  std::array<std::uint8_t, 4> src{192, 0, 2, 1};
  std::array<std::uint8_t, 4> dst{198, 51, 100, 2};
  Bytes options{};  // a multiple of 4 bytes
};

struct Ipv6 {
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;
  std::uint8_t hop_limit = 64;
  std::array<std::uint8_t, 16> src{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<std::uint8_t, 16> dst{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
};

struct Tcp {
  std::uint16_t src_port = 40000;
  std::uint16_t dst_port = 80;
  std::uint32_t seq = 1;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0x18;  // PSH ACK
  std::uint16_t window = 0xffff;
  std::uint16_t urgent = 0;
  Bytes options{};  // a multiple of 4 bytes
};

struct Gre {
  bool checksum = false;
  std::optional<std::uint32_t> key = std::nullopt;
  std::optional<std::uint32_t> sequence = std::nullopt;
};

// Internet checksum (RFC 1071) of the concatenation of `parts`, kept apart
// from packet/checksum.h on purpose.
inline std::uint16_t reference_checksum(std::initializer_list<const Bytes*> parts) {
  Bytes all;
  for (const Bytes* p : parts) all.insert(all.end(), p->begin(), p->end());
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < all.size(); i += 2) {
    sum += static_cast<std::uint32_t>(all[i] << 8 | (i + 1 < all.size() ? all[i + 1] : 0));
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

class PacketBuilder {
 public:
  PacketBuilder& ipv4(const Ipv4& h = {}) {
    if (h.options.size() % 4 != 0 || h.options.size() > 40) throw std::invalid_argument("options");
    Bytes b{static_cast<std::uint8_t>(0x40 | (5 + h.options.size() / 4)), h.tos, 0, 0};
    put16(b, h.id);
    put16(b, h.flags_fragment);
    b.insert(b.end(), {h.ttl, 0, 0, 0});
    b.insert(b.end(), h.src.begin(), h.src.end());
    b.insert(b.end(), h.dst.begin(), h.dst.end());
    b.insert(b.end(), h.options.begin(), h.options.end());
    return add(Kind::ipv4, std::move(b), 4, 0x0800);
  }

  PacketBuilder& ipv6(const Ipv6& h = {}) {
    Bytes b{static_cast<std::uint8_t>(0x60 | h.traffic_class >> 4),
            static_cast<std::uint8_t>(h.traffic_class << 4 | (h.flow_label >> 16 & 0x0f)),
            static_cast<std::uint8_t>(h.flow_label >> 8),
            static_cast<std::uint8_t>(h.flow_label),
            0,
            0,
            0,
            h.hop_limit};
    b.insert(b.end(), h.src.begin(), h.src.end());
    b.insert(b.end(), h.dst.begin(), h.dst.end());
    return add(Kind::ipv6, std::move(b), 41, 0x86dd);
  }

  // Options (RFC 8200 4.2) as given, padded with Pad1/PadN to a multiple of 8.
  PacketBuilder& hop_by_hop(const Bytes& options = {}) {
    return add(Kind::extension, options_header(options), 0, 0);
  }
  PacketBuilder& destination(const Bytes& options = {}) {
    return add(Kind::extension, options_header(options), 60, 0);
  }

  // A routing header of (units + 1) * 8 bytes.
  PacketBuilder& routing(std::uint8_t type, std::uint8_t units, std::uint8_t segments_left = 0) {
    Bytes b((std::size_t{units} + 1) * 8, 0);
    b[1] = units;
    b[2] = type;
    b[3] = segments_left;
    return add(Kind::extension, std::move(b), 43, 0);
  }

  PacketBuilder& fragment(std::uint16_t offset_flags = 0x0001) {
    Bytes b{0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    b[2] = static_cast<std::uint8_t>(offset_flags >> 8);
    b[3] = static_cast<std::uint8_t>(offset_flags);
    return add(Kind::extension, std::move(b), 44, 0);
  }

  // RFC 4302: 12 fixed bytes and an ICV of `icv_bytes` (a multiple of 4).
  PacketBuilder& ah(std::size_t icv_bytes = 12) {
    Bytes b(12 + icv_bytes, 0xa5);
    b[0] = 0;
    b[1] = static_cast<std::uint8_t>((12 + icv_bytes) / 4 - 2);
    b[2] = b[3] = 0;
    return add(Kind::extension, std::move(b), 51, 0);
  }

  PacketBuilder& tcp(const Tcp& h = {}) {
    if (h.options.size() % 4 != 0 || h.options.size() > 40) throw std::invalid_argument("options");
    Bytes b;
    put16(b, h.src_port);
    put16(b, h.dst_port);
    put32(b, h.seq);
    put32(b, h.ack);
    b.push_back(static_cast<std::uint8_t>((5 + h.options.size() / 4) << 4));
    b.push_back(h.flags);
    put16(b, h.window);
    put16(b, 0);
    put16(b, h.urgent);
    b.insert(b.end(), h.options.begin(), h.options.end());
    return add(Kind::tcp, std::move(b), 6, 0);
  }

  PacketBuilder& udp(std::uint16_t src_port = 5353, std::uint16_t dst_port = 53) {
    Bytes b;
    put16(b, src_port);
    put16(b, dst_port);
    put32(b, 0);
    return add(Kind::udp, std::move(b), 17, 0);
  }

  // Checksum Coverage 0: the whole datagram (RFC 3828 3.1).
  PacketBuilder& udplite() {
    return add(Kind::udplite, Bytes{0x13, 0x88, 0x13, 0x89, 0, 0, 0, 0}, 136, 0);
  }

  PacketBuilder& sctp() {
    return add(Kind::raw, Bytes{0x0b, 0x59, 0x0b, 0x59, 0, 0, 0, 1, 0, 0, 0, 0}, 132, 0);
  }

  // RFC 908 header of `header_bytes` (Header Length * 2); Data Length is
  // filled with the number of bytes that follow.
  PacketBuilder& rdp(std::uint8_t flags = 0x40, std::size_t header_bytes = 18) {
    Bytes b(header_bytes, 0);
    b[0] = static_cast<std::uint8_t>(flags | 0x01);  // version 1
    b[1] = static_cast<std::uint8_t>(header_bytes / 2);
    b[2] = 10;
    b[3] = 20;
    return add(Kind::rdp, std::move(b), 27, 0);
  }

  PacketBuilder& gre(const Gre& g = {}) {
    Bytes b{static_cast<std::uint8_t>((g.checksum ? 0x80 : 0) | (g.key ? 0x20 : 0) |
                                      (g.sequence ? 0x10 : 0)),
            0, 0, 0};
    if (g.checksum) put32(b, 0);
    if (g.key) put32(b, *g.key);
    if (g.sequence) put32(b, *g.sequence);
    return add(Kind::gre, std::move(b), 47, 0);
  }

  PacketBuilder& etherip() { return add(Kind::raw, Bytes{0x30, 0x00}, 97, 0); }

  PacketBuilder& ethernet() {
    Bytes b{0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0, 0};
    return add(Kind::ethertype_at_end, std::move(b), 0, 0x6558);
  }

  // An 802.1Q tag, or an 802.1ad service tag with `service`.
  PacketBuilder& vlan(std::uint16_t tci = 100, bool service = false) {
    Bytes b;
    put16(b, tci);
    put16(b, 0);
    return add(Kind::ethertype_at_end, std::move(b), 0, service ? 0x88a8 : 0x8100);
  }

  // One label stack entry; consecutive entries form one stack.
  PacketBuilder& mpls(std::uint32_t label = 16) {
    Bytes b{static_cast<std::uint8_t>(label >> 12), static_cast<std::uint8_t>(label >> 4),
            static_cast<std::uint8_t>((label & 0x0f) << 4), 64};
    return add(Kind::mpls, std::move(b), 137, 0x8847);
  }

  // Any other header, named by `protocol` in the header before it.
  PacketBuilder& header(std::uint8_t protocol, Bytes raw) {
    return add(Kind::raw, std::move(raw), protocol, 0);
  }

  PacketBuilder& payload(const Bytes& data) { return add(Kind::raw, data, std::nullopt, 0); }

  // Bytes so far: the offset of the next header added.
  std::size_t size() const {
    std::size_t n = 0;
    for (const Part& p : parts_) n += p.bytes.size();
    return n;
  }

  Bytes build() const {
    std::vector<Part> parts = parts_;
    std::size_t carried = 0;
    for (std::size_t i = parts.size(); i-- > 0;) {
      carried += parts[i].bytes.size();
      fill(parts, i, carried);
    }
    Bytes out;
    for (const Part& p : parts) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
  }

 private:
  enum class Kind {
    ipv4,
    ipv6,
    extension,
    tcp,
    udp,
    udplite,
    rdp,
    gre,
    ethertype_at_end,
    mpls,
    raw
  };

  struct Part {
    Kind kind;
    Bytes bytes;
    std::optional<std::uint8_t> protocol;  // how the header before names this one
    std::uint16_t ethertype;               // how GRE, Ethernet or VLAN name this one
  };

  PacketBuilder& add(Kind kind, Bytes b, std::optional<std::uint8_t> protocol,
                     std::uint16_t ethertype) {
    parts_.push_back({kind, std::move(b), protocol, ethertype});
    return *this;
  }

  static void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  static void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
  }
  static void set16(Bytes& b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 8);
    b[off + 1] = static_cast<std::uint8_t>(v);
  }

  static Bytes options_header(const Bytes& options) {
    Bytes b{0, 0};
    b.insert(b.end(), options.begin(), options.end());
    const std::size_t pad = (8 - b.size() % 8) % 8;
    if (pad == 1) b.push_back(0);
    if (pad >= 2) {
      b.insert(b.end(), {1, static_cast<std::uint8_t>(pad - 2)});
      b.insert(b.end(), pad - 2, 0);
    }
    b[1] = static_cast<std::uint8_t>(b.size() / 8 - 1);
    return b;
  }

  // The bytes of parts [i, end): what a header at i carries with itself.
  static Bytes rest(const std::vector<Part>& parts, std::size_t i) {
    Bytes r;
    for (std::size_t j = i; j < parts.size(); ++j) {
      r.insert(r.end(), parts[j].bytes.begin(), parts[j].bytes.end());
    }
    return r;
  }

  // The pseudo-header (RFC 9293 3.1, RFC 8200 8.1) of the last IP header
  // before part i, for a segment of `length` bytes.
  static Bytes pseudo_header(const std::vector<Part>& parts, std::size_t i, std::uint8_t protocol,
                             std::size_t length) {
    for (std::size_t j = i; j-- > 0;) {
      const Bytes& ip = parts[j].bytes;
      Bytes p;
      if (parts[j].kind == Kind::ipv4) {
        p.assign(ip.begin() + 12, ip.begin() + 20);
        p.insert(p.end(), {0, protocol});
        put16(p, static_cast<std::uint16_t>(length));
        return p;
      }
      if (parts[j].kind == Kind::ipv6) {
        p.assign(ip.begin() + 8, ip.begin() + 40);
        put32(p, static_cast<std::uint32_t>(length));
        p.insert(p.end(), {0, 0, 0, protocol});
        return p;
      }
    }
    return {};
  }

  // Fills part i, which with everything behind it makes `carried` bytes.
  static void fill(std::vector<Part>& parts, std::size_t i, std::size_t carried) {
    Part& p = parts[i];
    Bytes& b = p.bytes;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    switch (p.kind) {
      case Kind::ipv4:
        if (next != nullptr && next->protocol) b[9] = *next->protocol;
        set16(b, 2, static_cast<std::uint16_t>(carried));
        set16(b, 10, 0);
        set16(b, 10, reference_checksum({&b}));
        break;
      case Kind::ipv6:
        if (next != nullptr && next->protocol) b[6] = *next->protocol;
        set16(b, 4, static_cast<std::uint16_t>(carried - 40));
        break;
      case Kind::extension:
        if (next != nullptr && next->protocol) b[0] = *next->protocol;
        break;
      case Kind::udp:
        set16(b, 4, static_cast<std::uint16_t>(carried));
        [[fallthrough]];
      case Kind::udplite:
      case Kind::tcp: {
        const std::size_t checksum_at = p.kind == Kind::tcp ? 16 : 6;
        const std::uint8_t protocol = *p.protocol;
        set16(b, checksum_at, 0);
        const Bytes segment = rest(parts, i);
        const Bytes pseudo = pseudo_header(parts, i, protocol, carried);
        const std::uint16_t sum = reference_checksum({&pseudo, &segment});
        // RFC 768: a computed 0 goes out as 0xffff, 0 meaning "no checksum".
        set16(b, checksum_at, sum == 0 && p.kind != Kind::tcp ? 0xffff : sum);
        break;
      }
      case Kind::rdp:
        set16(b, 4, static_cast<std::uint16_t>(carried - b.size()));
        break;
      case Kind::gre:
        if (next != nullptr) set16(b, 2, next->ethertype);
        break;
      case Kind::ethertype_at_end:
        if (next != nullptr) set16(b, b.size() - 2, next->ethertype);
        break;
      case Kind::mpls:
        if (next == nullptr || next->kind != Kind::mpls) b[2] |= 0x01;
        break;
      case Kind::raw:
        break;
    }
  }

  std::vector<Part> parts_;
};

}  // namespace packet_test
