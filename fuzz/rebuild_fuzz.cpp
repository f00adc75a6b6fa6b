// rebuild_fuzz.cpp
// libFuzzer target: arbitrary bytes as a queued packet; when it decodes to a
// TCP segment with data, the segment is rebuilt as if the filter table had
// blocked it (rebuild_blocked_tcp_bytes). The output buffer is exactly as
// large as the received packet, which the serialisation promises suffices.
//
// Oracle, independent of packet/checksum.h and of the serialiser: the rebuilt
// bytes decode again to the same headers, now ending in a TCP header with no
// data; FIN and ACK set, SYN and RST clear, the other flags as received; every
// IPv4 header checksum and the TCP checksum over the carrying header's
// pseudo-header fold to 0xffff; IPv4 Total Length, IPv6 Payload Length and TCP
// Data Offset count exactly the bytes written; copied fields equal the
// received ones; options come out by the rewrite rules; the output is never
// longer than the input; and the rebuild fails only for a layer that has no
// wire form or for a jumbogram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "packet/packet_view.h"
#include "verdict/tcp_rebuild.h"

namespace {

using packet::BytesView;
using packet::Layer;
using packet::LayerType;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "rebuild oracle: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) violated(what);
}

std::uint16_t be16(BytesView b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] << 8 | b[off + 1]);
}

bool same(BytesView a, std::size_t a_off, BytesView b, std::size_t b_off, std::size_t n) {
  return std::memcmp(a.data() + a_off, b.data() + b_off, n) == 0;
}

// RFC 1071 over the concatenation of `parts`; each part but the last has even
// length. Folded, not complemented: a region with a correct checksum in it
// gives 0xffff.
std::uint16_t folded_sum(std::initializer_list<BytesView> parts) {
  std::uint64_t sum = 0;
  for (BytesView p : parts) {
    for (std::size_t i = 0; i < p.size(); i += 2) {
      sum += static_cast<std::uint64_t>(p[i]) << 8;
      if (i + 1 < p.size()) sum += p[i + 1];
    }
  }
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Bytes up to and including the first End of Option List (the whole area
// without one) of a kind-length-value options area (RFC 791 3.1, RFC 9293
// 3.1), or nothing when an option does not fit.
std::optional<std::size_t> options_end(BytesView area, std::size_t min_length) {
  std::size_t i = 0;
  while (i < area.size()) {
    if (area[i] == 0) return i + 1;
    if (area[i] == 1) {
      ++i;
      continue;
    }
    if (i + 2 > area.size() || area[i + 1] < min_length || i + area[i + 1] > area.size()) {
      return std::nullopt;
    }
    i += area[i + 1];
  }
  return area.size();
}

// The options area a rebuild writes for `in`: the options up to the first End
// of Option List, then the received trailer when that ends on a 4-byte
// boundary (TCP only), else zero bytes to the next boundary.
std::vector<std::uint8_t> rewritten_options(BytesView in, std::size_t min_length,
                                            bool keep_aligned_trailer) {
  const std::optional<std::size_t> n = options_end(in, min_length);
  require(n.has_value(), "options of a decoded header parse");
  std::vector<std::uint8_t> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*n));
  if (*n % 4 == 0 && keep_aligned_trailer) {
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(*n), in.end());
  } else {
    out.resize((*n + 3) / 4 * 4, 0);
  }
  return out;
}

bool has_wire_form(LayerType t) {
  switch (t) {
    case LayerType::ipv4:
    case LayerType::ipv6:
    case LayerType::ipv6_hop_by_hop:
    case LayerType::ipv6_destination:
    case LayerType::tcp:
    case LayerType::raw_payload:
      return true;
    default:
      return false;
  }
}

// A hop-by-hop header right behind an IPv6 header that holds a Jumbo Payload
// option (RFC 2675): the packet is a jumbogram.
bool is_jumbogram(BytesView in, const std::vector<Layer>& ls) {
  for (std::size_t i = 1; i < ls.size(); ++i) {
    if (ls[i].type != LayerType::ipv6_hop_by_hop || ls[i - 1].type != LayerType::ipv6 ||
        ls[i].offset != ls[i - 1].offset + 40) {
      continue;
    }
    const BytesView options = in.subspan(ls[i].offset + 2, ls[i].header_bytes - 2);
    for (std::size_t j = 0; j < options.size();) {
      if (options[j] == 0) {
        ++j;
        continue;
      }
      if (j + 2 > options.size()) break;
      if (options[j] == 194) return true;
      j += 2 + std::size_t{options[j + 1]};
    }
  }
  return false;
}

packet::PacketView view_of(BytesView b) {
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(b.size());
  std::memcpy(bytes.get(), b.data(), b.size());
  return packet::PacketView(std::move(bytes), b.size(), packet::first_layer_of(b));
}

void check_ipv4(BytesView in, const Layer& li, BytesView out, const Layer& lo) {
  const std::size_t off = lo.offset;
  const std::size_t ihl_bytes = std::size_t{out[off] & 0x0fu} * 4;
  require(ihl_bytes >= 20 && off + ihl_bytes <= out.size(), "IPv4 IHL inside the output");
  require(be16(out, off + 2) == out.size() - off, "IPv4 Total Length counts the rest");
  require(folded_sum({out.subspan(off, ihl_bytes)}) == 0xffff, "IPv4 header checksum");
  require((out[off] & 0xf0) == (in[li.offset] & 0xf0), "IPv4 version copied");
  require(same(out, off + 1, in, li.offset + 1, 1) && same(out, off + 4, in, li.offset + 4, 6) &&
              same(out, off + 12, in, li.offset + 12, 8),
          "IPv4 TOS, identification, flags, fragment, TTL, protocol and addresses copied");
  const std::vector<std::uint8_t> options =
      rewritten_options(in.subspan(li.offset + 20, li.header_bytes - 20), 3, false);
  require(ihl_bytes == 20 + options.size() &&
              std::equal(options.begin(), options.end(),
                         out.begin() + static_cast<std::ptrdiff_t>(off + 20)),
          "IPv4 options rewritten");
}

void check_ipv6(BytesView in, const Layer& li, BytesView out, const Layer& lo) {
  const std::size_t off = lo.offset;
  require(be16(out, off + 4) == out.size() - off - 40, "IPv6 Payload Length counts the rest");
  require(same(out, off, in, li.offset, 4) && same(out, off + 6, in, li.offset + 6, 34),
          "IPv6 version, class, flow label, next header, hop limit and addresses copied");
}

void check_tcp(BytesView in, const Layer& li, BytesView out, const Layer& lo,
               const Layer& carrying) {
  const std::size_t off = lo.offset;
  require(off + 20 <= out.size(), "TCP header inside the output");
  const std::size_t header_bytes = std::size_t{out[off + 12]} >> 4 << 2;
  require(header_bytes == out.size() - off, "TCP Data Offset counts the header, no data follows");
  const std::uint8_t flags = out[off + 13];
  require((flags & 0x11) == 0x11, "FIN and ACK set");
  require((flags & 0x06) == 0, "SYN and RST clear");
  require(flags == ((in[li.offset + 13] & 0xe8) | 0x11), "CWR, ECE, URG and PSH as received");
  require((out[off + 12] & 0x0f) == (in[li.offset + 12] & 0x01), "reserved bits zero, NS copied");
  require(same(out, off, in, li.offset, 12) && same(out, off + 14, in, li.offset + 14, 2) &&
              same(out, off + 18, in, li.offset + 18, 2),
          "ports, sequence and acknowledgment numbers, window and urgent pointer copied");
  const std::vector<std::uint8_t> options =
      rewritten_options(in.subspan(li.offset + 20, li.header_bytes - 20), 2, true);
  require(header_bytes == 20 + options.size() &&
              std::equal(options.begin(), options.end(),
                         out.begin() + static_cast<std::ptrdiff_t>(off + 20)),
          "TCP options rewritten");

  // RFC 9293 3.1 and RFC 8200 8.1 pseudo-headers.
  const std::size_t tcp_bytes = out.size() - off;
  std::uint8_t pseudo[40] = {};
  std::size_t pseudo_bytes = 0;
  if (carrying.type == LayerType::ipv4) {
    std::memcpy(pseudo, out.data() + carrying.offset + 12, 8);  // addresses
    pseudo[9] = 6;
    pseudo[10] = static_cast<std::uint8_t>(tcp_bytes >> 8);
    pseudo[11] = static_cast<std::uint8_t>(tcp_bytes);
    pseudo_bytes = 12;
  } else {
    std::memcpy(pseudo, out.data() + carrying.offset + 8, 32);  // addresses
    pseudo[34] = static_cast<std::uint8_t>(tcp_bytes >> 8);
    pseudo[35] = static_cast<std::uint8_t>(tcp_bytes);
    pseudo[39] = 6;
    pseudo_bytes = 40;
  }
  require(folded_sum({{pseudo, pseudo_bytes}, out.subspan(off)}) == 0xffff, "TCP checksum");
}

void check_rebuilt(BytesView in, const std::vector<Layer>& in_layers, BytesView out) {
  require(out.size() <= in.size(), "the rebuilt packet is never longer than the received one");
  require(out.size() >= 40, "at least an IP and a TCP header");

  packet::PacketView q = view_of(out);
  const Layer* t = q.transport_layer();
  require(t != nullptr && q.transport_kind() == packet::TransportKind::tcp,
          "the rebuilt packet decodes to TCP");
  require(q.transport_payload().empty() && q.raw_payload_layer() == nullptr,
          "the rebuilt segment carries no data");

  // The same headers, outermost first, without the raw payload.
  std::vector<Layer> expected = in_layers;
  if (!expected.empty() && expected.back().type == LayerType::raw_payload) expected.pop_back();
  const std::span<const Layer> got = q.layers();
  require(got.size() == expected.size(), "the same number of headers");
  const Layer* carrying = nullptr;
  for (std::size_t i = 0; i < got.size(); ++i) {
    require(got[i].type == expected[i].type, "the same headers in the same order");
    switch (got[i].type) {
      case LayerType::ipv4:
        check_ipv4(in, expected[i], out, got[i]);
        carrying = &got[i];
        break;
      case LayerType::ipv6:
        check_ipv6(in, expected[i], out, got[i]);
        carrying = &got[i];
        break;
      case LayerType::ipv6_hop_by_hop:
      case LayerType::ipv6_destination:
        require(got[i].header_bytes == expected[i].header_bytes &&
                    same(out, got[i].offset, in, expected[i].offset, got[i].header_bytes),
                "IPv6 options header written back unchanged");
        break;
      case LayerType::tcp:
        require(carrying != nullptr && carrying == q.carrying_ip_layer(),
                "the carrying header is the last IP header");
        check_tcp(in, expected[i], out, got[i], *carrying);
        break;
      default:
        violated("a header without a wire form was written");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BytesView in{data, size};
  packet::PacketView p = view_of(in);
  if (p.transport_layer() == nullptr || p.transport_kind() != packet::TransportKind::tcp ||
      p.transport_payload().empty()) {
    return 0;  // the handler rebuilds only TCP segments with data
  }
  const std::span<const Layer> ls = p.layers();
  const std::vector<Layer> in_layers(ls.begin(), ls.end());
  bool writable = p.raw_payload_layer() != nullptr;
  for (const Layer& l : in_layers) writable = writable && has_wire_form(l.type);
  // Written back, a jumbogram's Jumbo Payload option would stand beside a
  // non-zero Payload Length, which RFC 2675 3 forbids: it has no wire form.
  writable = writable && !is_jumbogram(in, in_layers);

  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  const auto rebuilt = nfqueue::rebuild_blocked_tcp_bytes(p, {out.get(), size});
  if (!rebuilt) {
    require(rebuilt.error() != packet::SerializeError::no_space,
            "a buffer of the received size suffices");
    require(!writable, "a packet whose every layer has a wire form is rebuilt");
    return 0;
  }
  require(writable, "a layer without a wire form was rebuilt");
  require(rebuilt->data() >= out.get() && rebuilt->data() + rebuilt->size() == out.get() + size,
          "the rebuilt bytes end the output buffer");
  check_rebuilt(in, in_layers, *rebuilt);
  return 0;
}
