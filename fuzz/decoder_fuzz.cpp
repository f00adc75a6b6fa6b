// decoder_fuzz.cpp
// libFuzzer target: arbitrary bytes as a queued packet, decoded the way the
// receive path and the handler decode it (IPv4 or IPv6 by the first nibble).
// The bytes live in an allocation of exactly their size, so every read past
// the packet, through a layer record or a payload span, is an ASan report.
// Aborts when the layer records break the promises of packet_view.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "packet/packet_view.h"

namespace {

using packet::DecodeEnd;
using packet::Layer;
using packet::LayerType;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "decoder oracle: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) violated(what);
}

bool is_ip(LayerType t) { return t == LayerType::ipv4 || t == LayerType::ipv6; }

bool is_transport(LayerType t) {
  switch (t) {
    case LayerType::tcp:
    case LayerType::udp:
    case LayerType::udplite:
    case LayerType::sctp:
    case LayerType::rdp:
      return true;
    default:
      return false;
  }
}

// Reads every byte so that ASan checks the whole span, and keeps the sum
// alive so that the reads are not optimised away.
volatile std::uint8_t g_sink;
void touch(packet::BytesView b) {
  std::uint8_t sum = 0;
  for (std::uint8_t v : b) sum = static_cast<std::uint8_t>(sum + v);
  g_sink = sum;
}

// RFC 9293 3.1: End of Option List ends the options, No-Operation is one
// byte, every other option has a length byte of at least 2 that stays inside
// the area.
bool tcp_options_parse(packet::BytesView area) {
  for (std::size_t i = 0; i < area.size();) {
    if (area[i] == 0) return true;
    if (area[i] == 1) {
      ++i;
      continue;
    }
    if (area.size() - i < 2 || area[i + 1] < 2 || area[i + 1] > area.size() - i) return false;
    i += area[i + 1];
  }
  return true;
}

packet::PacketView view_of(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::memcpy(bytes.get(), data, size);
  return packet::PacketView(std::move(bytes), size, packet::first_layer_of({data, size}));
}

struct Decoded {
  DecodeEnd end;
  std::vector<Layer> layers;
};

Decoded decode_and_check(packet::PacketView& p) {
  // The handler's order: transport layer first, then the rest on demand.
  const Layer* transport = p.transport_layer();
  const DecodeEnd end = p.decode_end();
  const packet::BytesView payload = p.transport_payload();
  const Layer* carrying = p.carrying_ip_layer();
  const Layer* network = p.network_layer();
  const Layer* raw = p.raw_payload_layer();
  const std::span<const Layer> layers = p.layers();
  const packet::BytesView all = p.bytes();
  touch(payload);

  require((transport != nullptr) == (end == DecodeEnd::transport), "transport iff decode_end");
  require(network == (layers.empty() ? nullptr : layers.data()), "network layer is the first");
  if (network != nullptr) {
    require(network->type ==
                (p.first_layer() == packet::FirstLayer::ipv4 ? LayerType::ipv4 : LayerType::ipv6),
            "network layer is the first layer decoded");
  }

  std::size_t prev_offset = 0;
  std::size_t prev_end = all.size();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    require(l.offset <= l.end && l.end <= all.size(), "layer inside the packet");
    require(l.header_bytes <= l.end - l.offset, "header inside its layer");
    require(l.end <= prev_end, "a layer ends within the one carrying it");
    require(i == 0 || l.offset >= prev_offset, "layers go inward");
    touch(all.subspan(l.offset, l.end - l.offset));
    prev_offset = l.offset;
    prev_end = l.end;
  }

  if (transport != nullptr) {
    require(is_transport(transport->type), "transport layer has a transport type");
    static constexpr LayerType kLayerOfKind[] = {LayerType::tcp, LayerType::udp, LayerType::udplite,
                                                 LayerType::sctp, LayerType::rdp};
    require(kLayerOfKind[static_cast<std::size_t>(p.transport_kind())] == transport->type,
            "transport kind names the transport layer");
    require(payload.data() == all.data() + transport->offset + transport->header_bytes &&
                payload.size() == transport->end - transport->offset - transport->header_bytes,
            "payload is the transport layer's data");
    require(carrying != nullptr && is_ip(carrying->type) && carrying < transport,
            "an IP header carries the transport header");
    for (const Layer* l = carrying + 1; l < transport; ++l) {
      require(!is_ip(l->type), "the carrying header is the last IP header");
    }
  } else {
    require(payload.empty() && carrying == nullptr && raw == nullptr,
            "nothing to judge without a transport layer");
  }

  if (transport != nullptr && transport->type == LayerType::tcp && !payload.empty()) {
    const bool parses =
        tcp_options_parse(all.subspan(transport->offset + 20, transport->header_bytes - 20));
    require((raw != nullptr) == parses, "a raw payload layer exactly when the TCP options parse");
  }
  if (raw != nullptr) {
    require(transport->type == LayerType::tcp, "raw payload only behind TCP");
    require(raw == &layers.back() && raw->type == LayerType::raw_payload, "raw payload is last");
    require(raw->offset == transport->offset + transport->header_bytes &&
                raw->end == transport->end && raw->header_bytes == 0 && raw->end > raw->offset,
            "raw payload is the non-empty TCP payload");
  } else if (transport != nullptr) {
    require(&layers.back() == transport, "the walk stops at the transport header");
  }

  // The writable TCP header is the transport layer's header, and only where
  // that header fits its Data Offset.
  const packet::MutableBytes th = p.tcp_header();
  if (!th.empty()) {
    require(transport != nullptr && transport->type == LayerType::tcp &&
                th.data() == all.data() + transport->offset &&
                th.size() == transport->header_bytes && th.size() >= 20 &&
                static_cast<std::size_t>(th[12] >> 4) * 4 == th.size(),
            "the TCP header span is a whole TCP header");
    touch(th);
  } else if (transport != nullptr && transport->type == LayerType::tcp) {
    require(transport->header_bytes < 20 ||
                static_cast<std::size_t>(all[transport->offset + 12] >> 4) * 4 !=
                    transport->header_bytes,
            "a whole TCP header is handed out");
  }

  return {end, {layers.begin(), layers.end()}};
}

bool same_layers(const std::vector<Layer>& a, const std::vector<Layer>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].offset != b[i].offset ||
        a[i].header_bytes != b[i].header_bytes || a[i].end != b[i].end) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // the receive path never makes a view of no bytes

  packet::PacketView p = view_of(data, size);
  const Decoded first = decode_and_check(p);

  // A decoded view moved on (records inline or spilled to the heap) keeps
  // answering the same.
  packet::PacketView moved(std::move(p));
  const Decoded again = decode_and_check(moved);
  require(first.end == again.end && same_layers(first.layers, again.layers),
          "a moved view decodes alike");
  return 0;
}
