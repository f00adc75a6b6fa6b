// tcp.h
// The TCP header's wire constants (RFC 9293 3.1): flag bits, field offsets
// from the header's first byte, and the option kinds the worker reads. The
// one place that spells them; constants only, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace packet {

// The bits of the flags byte; ECE and CWR are RFC 3168 6.1's.
inline constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08,
                              kTcpAck = 0x10, kTcpUrg = 0x20, kTcpEce = 0x40, kTcpCwr = 0x80;
// The lowest bit of the Data Offset byte, below the reserved bits (RFC 3540).
inline constexpr std::uint8_t kTcpNs = 0x01;

// Field offsets. The byte at kTcpDataOffsetAt holds Data Offset in its high
// nibble, then three reserved bits and NS; as a 16-bit word it also holds the
// flags byte.
inline constexpr std::size_t kTcpSourcePortAt = 0, kTcpDestinationPortAt = 2, kTcpSeqAt = 4,
                             kTcpAckAt = 8, kTcpDataOffsetAt = 12, kTcpFlagsAt = 13,
                             kTcpWindowAt = 14, kTcpChecksumAt = 16, kTcpUrgentPointerAt = 18;
inline constexpr std::size_t kTcpMinHeaderBytes = 20;

// The header length that the Data Offset byte gives: Data Offset counts
// 32-bit words.
constexpr std::size_t tcp_header_bytes(std::uint8_t data_offset_byte) noexcept {
  return (std::size_t{data_offset_byte} >> 4) * 4;
}

// Option kinds: window scale and timestamps (RFC 7323 2, 3), the MD5
// signature (RFC 2385), TCP-AO (RFC 5925) and MPTCP (RFC 8684), with the
// lengths of the two that have a fixed one.
inline constexpr std::uint8_t kTcpOptionEnd = 0, kTcpOptionNop = 1, kTcpOptionWindowScale = 3,
                              kTcpOptionTimestamp = 8, kTcpOptionMd5 = 19, kTcpOptionAuth = 29,
                              kTcpOptionMptcp = 30;
inline constexpr std::size_t kTcpOptionWindowScaleBytes = 3, kTcpOptionTimestampBytes = 10;

// MPTCP option subtypes, the high nibble of the option's third byte
// (RFC 8684 3.1, 3.2).
inline constexpr std::uint8_t kMptcpCapable = 0, kMptcpJoin = 1;

}  // namespace packet
