// tcp.h
// The TCP header's wire constants (RFC 9293 3.1): flag bits, field offsets
// from the header's first byte, and the option kinds the worker reads. The
// one place that spells them; constants only, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace packet {

// The flag bits of byte kTcpFlagsAt.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;
inline constexpr std::uint8_t kTcpUrg = 0x20;
inline constexpr std::uint8_t kTcpEce = 0x40;  // RFC 3168 6.1
inline constexpr std::uint8_t kTcpCwr = 0x80;  // RFC 3168 6.1
// The lowest bit of byte kTcpDataOffsetAt, below the reserved bits (RFC 3540).
inline constexpr std::uint8_t kTcpNs = 0x01;

inline constexpr std::size_t kTcpSourcePortAt = 0;
inline constexpr std::size_t kTcpDestinationPortAt = 2;
inline constexpr std::size_t kTcpSeqAt = 4;
inline constexpr std::size_t kTcpAckAt = 8;
// Data Offset in the high nibble, then three reserved bits and NS. As a
// 16-bit word it also holds the flags byte.
inline constexpr std::size_t kTcpDataOffsetAt = 12;
inline constexpr std::size_t kTcpFlagsAt = 13;
inline constexpr std::size_t kTcpWindowAt = 14;
inline constexpr std::size_t kTcpChecksumAt = 16;
inline constexpr std::size_t kTcpUrgentPointerAt = 18;
inline constexpr std::size_t kTcpMinHeaderBytes = 20;

// The header length that byte kTcpDataOffsetAt gives: Data Offset counts
// 32-bit words.
constexpr std::size_t tcp_header_bytes(std::uint8_t data_offset_byte) noexcept {
  return (std::size_t{data_offset_byte} >> 4) * 4;
}

inline constexpr std::uint8_t kTcpOptionEnd = 0;
inline constexpr std::uint8_t kTcpOptionNop = 1;
inline constexpr std::uint8_t kTcpOptionWindowScale = 3;  // RFC 7323 2
inline constexpr std::uint8_t kTcpOptionTimestamp = 8;    // RFC 7323 3
inline constexpr std::uint8_t kTcpOptionMd5 = 19;         // RFC 2385
inline constexpr std::uint8_t kTcpOptionAuth = 29;        // TCP-AO, RFC 5925
inline constexpr std::uint8_t kTcpOptionMptcp = 30;       // RFC 8684
inline constexpr std::size_t kTcpOptionWindowScaleBytes = 3;
inline constexpr std::size_t kTcpOptionTimestampBytes = 10;

// MPTCP option subtypes, the high nibble of the option's third byte
// (RFC 8684 3.1, 3.2).
inline constexpr std::uint8_t kMptcpCapable = 0;
inline constexpr std::uint8_t kMptcpJoin = 1;

}  // namespace packet
