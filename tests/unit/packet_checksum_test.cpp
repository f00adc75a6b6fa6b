#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/checksum.h"
#include "packet_builder.h"
#include "test_support.h"

namespace {

using packet::checksum_add;
using packet::checksum_finish;
using packet::checksum_fold;
using packet_test::Bytes;
using test_support::from_hex;

packet::BytesView part(const Bytes& b, std::size_t off, std::size_t n) {
  return packet::BytesView(b).subspan(off, n);
}

// RFC 1071 3, the numerical example: the folded sum of these bytes is ddf2.
TEST(Checksum, Rfc1071Example) {
  const Bytes b = from_hex("0001f203f4f5f6f7");
  EXPECT_EQ(checksum_fold(checksum_add(0, b)), 0xddf2);
  EXPECT_EQ(checksum_finish(checksum_add(0, b)), 0x220d);
}

TEST(Checksum, FoldsEveryCarry) {
  EXPECT_EQ(checksum_fold(0x2fffd), 0xffff);
  EXPECT_EQ(checksum_fold(0xffffffff), 0xffff);
  EXPECT_EQ(checksum_fold(0x1'0000'0000), 0x0001);
  // 100000 words of ffff: a sum far past 32 bits still folds to ffff.
  const Bytes ones(200000, 0xff);
  EXPECT_EQ(checksum_finish(checksum_add(0, ones)), 0);
}

// Any split at even offsets gives the sum of the whole; an odd last byte is
// padded with zero. Lengths cover every remainder of the word loops.
TEST(Checksum, SumsAgreeWithReferenceAcrossSplits) {
  const Bytes data = packet_test::filler(45, 0xa1);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const Bytes prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t split = 0; split <= n; split += 2) {
      SCOPED_TRACE("length " + std::to_string(n) + " split " + std::to_string(split));
      const std::uint64_t sum =
          checksum_add(checksum_add(0, part(prefix, 0, split)), part(prefix, split, n - split));
      EXPECT_EQ(checksum_finish(sum), packet_test::reference_checksum({&prefix}));
    }
  }
}

// The property every test oracle here relies on: over a valid header, with its
// pseudo-header where it has one, the sum folds to ffff and the checksum to 0.
TEST(Checksum, ValidPacketsFoldToZero) {
  {
    SCOPED_TRACE("IPv4 header");
    const Bytes h = from_hex("45000073000040004011b861c0a80001c0a800c7");
    EXPECT_EQ(checksum_finish(checksum_add(0, h)), 0);
  }
  {
    SCOPED_TRACE("TCP over IPv4");
    const Bytes p =
        packet_test::PacketBuilder().ipv4().tcp().payload(packet_test::filler(9)).build();
    const std::uint64_t pseudo =
        packet::ipv4_pseudo_header_sum(part(p, 12, 4), part(p, 16, 4), 6, 29);
    EXPECT_EQ(checksum_finish(checksum_add(pseudo, part(p, 20, 29))), 0);
  }
  {
    SCOPED_TRACE("UDP over IPv6");
    const Bytes p =
        packet_test::PacketBuilder().ipv6().udp().payload(packet_test::filler(13)).build();
    const std::uint64_t pseudo =
        packet::ipv6_pseudo_header_sum(part(p, 8, 16), part(p, 24, 16), 21, 17);
    EXPECT_EQ(checksum_finish(checksum_add(pseudo, part(p, 40, 21))), 0);
  }
}

// RFC 8200 8.1: the upper-layer length is 32 bits; a jumbo length counts with
// both halves.
TEST(Checksum, Ipv6PseudoHeaderCarriesA32BitLength) {
  const Bytes src(16, 0x11);
  const Bytes dst(16, 0x22);
  Bytes pseudo = src;
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  pseudo.insert(pseudo.end(), {0x00, 0x01, 0x23, 0x45, 0, 0, 0, 6});
  EXPECT_EQ(checksum_finish(packet::ipv6_pseudo_header_sum(src, dst, 0x00012345, 6)),
            packet_test::reference_checksum({&pseudo}));
}

// RFC 1624 4: the worked example, where eqn. 3 gives 0000 (and never the
// -0 of the older eqn. 2, ffff).
TEST(ChecksumUpdate, Rfc1624Example) {
  EXPECT_EQ(packet::checksum_update(0xdd2f, 0x5555, 0x3285), 0x0000);
}

// Changing covered words one by one and updating the checksum each time keeps
// a valid segment valid; a checksum that was wrong stays wrong by as much.
TEST(ChecksumUpdate, KeepsTheSumOverTheCoveredBytes) {
  const Bytes p = packet_test::PacketBuilder()
                      .ipv4()
                      .tcp({.flags = 0x38, .urgent = 0xbeef})
                      .payload(packet_test::filler(7))
                      .build();
  const auto folded = [](const Bytes& b) {
    const std::uint64_t pseudo =
        packet::ipv4_pseudo_header_sum(part(b, 12, 4), part(b, 16, 4), 6, 27);
    return checksum_fold(checksum_add(pseudo, part(b, 20, 27)));
  };
  struct Row {
    const char* name;
    std::uint16_t checksum_error;
  };
  for (const Row r : {Row{"valid", 0}, Row{"wrong_by_0x1234", 0x1234}}) {
    SCOPED_TRACE(r.name);
    Bytes b = packet_test::with_be16(
        p, 36, static_cast<std::uint16_t>(p[36] << 8 | p[37]) - r.checksum_error);
    const std::uint16_t before = folded(b);
    // Words at offsets 12 (flags), 18 (urgent pointer) and 4 (sequence).
    for (const std::size_t at : {std::size_t{20 + 12}, std::size_t{20 + 18}, std::size_t{20 + 4}}) {
      const std::uint16_t old_word = static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
      const std::uint16_t new_word = static_cast<std::uint16_t>(old_word ^ 0x2a5f);
      b = packet_test::with_be16(b, at, new_word);
      const std::uint16_t check = static_cast<std::uint16_t>(b[36] << 8 | b[37]);
      b = packet_test::with_be16(b, 36, packet::checksum_update(check, old_word, new_word));
      EXPECT_EQ(folded(b), before);
    }
  }
}

}  // namespace
