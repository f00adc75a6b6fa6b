// rebuild_fuzz.cpp
// libFuzzer target: arbitrary bytes as a queued packet; when it decodes to a
// TCP segment with data, the segment is rebuilt as if the filter table had
// blocked it (rebuild_blocked_tcp_bytes). The output buffer is exactly as
// large as the received packet, which the serialisation promises suffices.
//
// Oracle, independent of the decoder, of packet/checksum.h and of the
// serialiser: a walk of its own over the bytes (RFC 791, RFC 8200, RFC 9293),
// knowing only the headers a blocked segment can be written back with, each
// for a reason of its own (see walk()). The rebuild must succeed exactly when
// that walk reaches the TCP header; the rebuilt bytes then walk to the same
// headers, now ending in a TCP header with no data; FIN and ACK set, SYN and
// RST clear, the other flags as received; every IPv4 header checksum and the
// TCP checksum over the carrying header's pseudo-header fold to 0xffff; IPv4
// Total Length, IPv6 Payload Length and TCP Data Offset count exactly the
// bytes written; copied fields equal the received ones; options come out by
// the rewrite rules; the output is never longer than the input.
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

enum class Kind : std::uint8_t { ipv4, ipv6, hop_by_hop, destination, tcp };

struct Header {
  Kind kind;
  std::size_t offset;
  std::size_t bytes;
};

// The headers from the first byte to a TCP header, when every one of them can
// be written back for a blocked segment; nothing otherwise. What stops the
// walk, and why a rebuild cannot write it:
// - an IPv4 fragment, an IPv6 Fragment header (44): the segment is not whole;
// - a Routing header (43): the TCP checksum covers the final destination;
// - AH (51): its integrity value covers the bytes a rebuild changes;
// - any other protocol (tunnel framing, another transport): not TCP over IP;
// - an IPv6 Payload Length of 0 or a Jumbo Payload option (RFC 2675): a
//   jumbogram, whose option would stand beside a non-zero Payload Length;
// - options that do not parse as kind-length-value, a header that runs past
//   the bytes or the enclosing IP packet.
// An IP length past the bytes bounds the packet by the bytes (the queue's copy
// may be cut short; the headers are whole all the same), and an IPv4 Total
// Length of 0 counts the rest, as segmentation offload sends it. `end` is set
// to where the innermost IP packet ends.
std::optional<std::vector<Header>> walk(BytesView b, std::size_t& end) {
  std::vector<Header> out;
  std::size_t off = 0;
  end = b.size();
  int next = -1;  // -1: an IP header comes next
  for (;;) {
    if (next == -1 || next == 4 || next == 94 || next == 41) {  // 94: IANA's other IP-in-IP
      if (off >= end) return std::nullopt;
      // The outermost header is read as view_of() has the decoder read it,
      // IPv4 for version 4 and IPv6 for any other; an inner one as the
      // protocol number names it (a wrong version is copied, and the receiver
      // drops the packet for it).
      const int version = next == 4 || next == 94 || (next == -1 && b[off] >> 4 == 4) ? 4 : 6;
      if (version == 4) {
        if (off + 20 > end) return std::nullopt;
        const std::size_t ihl = std::size_t{b[off] & 0x0fu} * 4;
        std::size_t total = be16(b, off + 2);
        if (total == 0) total = end - off;
        if (ihl < 20 || total < ihl || off + ihl > end) return std::nullopt;
        if ((be16(b, off + 6) & 0x3fff) != 0) return std::nullopt;  // MF or an offset
        if (!options_end(b.subspan(off + 20, ihl - 20), 3)) return std::nullopt;
        out.push_back({Kind::ipv4, off, ihl});
        end = std::min(end, off + total);
        next = b[off + 9];
        off += ihl;
      } else {
        if (off + 40 > end) return std::nullopt;
        const std::size_t payload = be16(b, off + 4);
        if (payload == 0) return std::nullopt;
        out.push_back({Kind::ipv6, off, 40});
        end = std::min(end, off + 40 + payload);
        next = b[off + 6];
        off += 40;
      }
    } else if (next == 0 || next == 60) {
      // Hop-by-hop options only right behind the IPv6 header (RFC 8200 4.1).
      if (out.empty() || (next == 0 && out.back().kind != Kind::ipv6)) return std::nullopt;
      if (off + 2 > end) return std::nullopt;
      const std::size_t bytes = (std::size_t{b[off + 1]} + 1) * 8;
      if (off + bytes > end) return std::nullopt;
      if (next == 0) {
        const BytesView options = b.subspan(off + 2, bytes - 2);
        for (std::size_t j = 0; j < options.size();) {
          if (options[j] == 0) {
            ++j;
            continue;
          }
          if (j + 2 > options.size()) break;
          if (options[j] == 194) return std::nullopt;
          j += 2 + std::size_t{options[j + 1]};
        }
      }
      out.push_back({next == 0 ? Kind::hop_by_hop : Kind::destination, off, bytes});
      next = b[off];
      off += bytes;
    } else if (next == 6) {
      if (out.empty() || off + 20 > end) return std::nullopt;
      const std::size_t bytes = std::size_t{b[off + 12]} >> 4 << 2;
      if (bytes < 20 || off + bytes > end) return std::nullopt;
      if (!options_end(b.subspan(off + 20, bytes - 20), 2)) return std::nullopt;
      out.push_back({Kind::tcp, off, bytes});
      return out;
    } else {
      return std::nullopt;
    }
  }
}

packet::PacketView view_of(BytesView b) {
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(b.size());
  std::memcpy(bytes.get(), b.data(), b.size());
  return packet::PacketView(std::move(bytes), b.size(), packet::first_layer_of(b));
}

void check_ipv4(BytesView in, const Header& hi, BytesView out, const Header& ho) {
  const std::size_t off = ho.offset;
  const std::size_t ihl_bytes = ho.bytes;
  require(be16(out, off + 2) == out.size() - off, "IPv4 Total Length counts the rest");
  require(folded_sum({out.subspan(off, ihl_bytes)}) == 0xffff, "IPv4 header checksum");
  require(same(out, off + 1, in, hi.offset + 1, 1) && same(out, off + 4, in, hi.offset + 4, 6) &&
              same(out, off + 12, in, hi.offset + 12, 8),
          "IPv4 TOS, identification, flags, fragment, TTL, protocol and addresses copied");
  const std::vector<std::uint8_t> options =
      rewritten_options(in.subspan(hi.offset + 20, hi.bytes - 20), 3, false);
  require(ihl_bytes == 20 + options.size() &&
              std::equal(options.begin(), options.end(),
                         out.begin() + static_cast<std::ptrdiff_t>(off + 20)),
          "IPv4 options rewritten");
}

void check_ipv6(BytesView in, const Header& hi, BytesView out, const Header& ho) {
  const std::size_t off = ho.offset;
  require(be16(out, off + 4) == out.size() - off - 40, "IPv6 Payload Length counts the rest");
  require(same(out, off, in, hi.offset, 4) && same(out, off + 6, in, hi.offset + 6, 34),
          "IPv6 version, class, flow label, next header, hop limit and addresses copied");
}

void check_tcp(BytesView in, const Header& hi, BytesView out, const Header& ho,
               const Header& carrying) {
  const std::size_t off = ho.offset;
  const std::size_t header_bytes = ho.bytes;
  require(header_bytes == out.size() - off, "TCP Data Offset counts the header, no data follows");
  const std::uint8_t flags = out[off + 13];
  require((flags & 0x11) == 0x11, "FIN and ACK set");
  require((flags & 0x06) == 0, "SYN and RST clear");
  require(flags == ((in[hi.offset + 13] & 0xc8) | 0x11), "CWR, ECE and PSH as received, URG clear");
  require((out[off + 12] & 0x0f) == (in[hi.offset + 12] & 0x01), "reserved bits zero, NS copied");
  require(same(out, off, in, hi.offset, 12) && same(out, off + 14, in, hi.offset + 14, 2),
          "ports, sequence and acknowledgment numbers and window copied");
  require(out[off + 18] == 0 && out[off + 19] == 0, "urgent pointer zero");
  const std::vector<std::uint8_t> options =
      rewritten_options(in.subspan(hi.offset + 20, hi.bytes - 20), 2, true);
  require(header_bytes == 20 + options.size() &&
              std::equal(options.begin(), options.end(),
                         out.begin() + static_cast<std::ptrdiff_t>(off + 20)),
          "TCP options rewritten");

  // RFC 9293 3.1 and RFC 8200 8.1 pseudo-headers.
  const std::size_t tcp_bytes = out.size() - off;
  std::uint8_t pseudo[40] = {};
  std::size_t pseudo_bytes = 0;
  if (carrying.kind == Kind::ipv4) {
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

void check_rebuilt(BytesView in, const std::vector<Header>& expected, BytesView out) {
  require(out.size() <= in.size(), "the rebuilt packet is never longer than the received one");
  std::size_t out_end = 0;
  const std::optional<std::vector<Header>> got = walk(out, out_end);
  require(got.has_value(), "the rebuilt packet walks to a TCP header");
  require(out_end == out.size(), "the innermost IP packet ends the rebuilt bytes");
  require(got->size() == expected.size(), "the same number of headers");
  const Header* carrying = nullptr;
  for (std::size_t i = 0; i < got->size(); ++i) {
    const Header& g = (*got)[i];
    const Header& e = expected[i];
    require(g.kind == e.kind, "the same headers in the same order");
    switch (g.kind) {
      case Kind::ipv4:
        check_ipv4(in, e, out, g);
        carrying = &g;
        break;
      case Kind::ipv6:
        check_ipv6(in, e, out, g);
        carrying = &g;
        break;
      case Kind::hop_by_hop:
      case Kind::destination:
        require(g.bytes == e.bytes && same(out, g.offset, in, e.offset, g.bytes),
                "IPv6 options header written back unchanged");
        break;
      case Kind::tcp:
        check_tcp(in, e, out, g, *carrying);
        break;
    }
  }

  // The worker's own decoder, which the kernel's verdict follows, sees the
  // same: an empty TCP segment.
  packet::PacketView q = view_of(out);
  require(q.transport_layer() != nullptr && q.transport_kind() == packet::TransportKind::tcp &&
              q.transport_payload().empty() && q.raw_payload_layer() == nullptr,
          "the rebuilt packet decodes to TCP without data");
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
  std::size_t in_end = 0;
  const std::optional<std::vector<Header>> expected = walk(in, in_end);
  if (expected) {
    const Header& tcp = expected->back();
    require(tcp.offset + tcp.bytes < in_end, "the walk agrees that the segment carries data");
  }

  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  const auto rebuilt = verdict::rebuild_blocked_tcp_bytes(p, {out.get(), size});
  if (!rebuilt) {
    require(rebuilt.error() != packet::SerializeError::no_space,
            "a buffer of the received size suffices");
    require(!expected, "a packet whose every header can be written back is rebuilt");
    return 0;
  }
  require(expected.has_value(), "a header that cannot be written back was rebuilt");
  require(rebuilt->data() >= out.get() && rebuilt->data() + rebuilt->size() == out.get() + size,
          "the rebuilt bytes end the output buffer");
  check_rebuilt(in, *expected, *rebuilt);
  return 0;
}
