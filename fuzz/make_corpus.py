#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets:

  corpus/packets/    queued packets for fuzz_decoder and fuzz_rebuild: IPv4 and
                     IPv6, every extension header, tunnels (IPv4/IPv6 in IP,
                     GRE with checksum, key and sequence number, GRE with an
                     Ethernet frame and VLAN tags, EtherIP, MPLS in IP and in
                     GRE), each transport, TCP and IPv4 options, and a few
                     broken ones
  corpus/rule_line/  a rule line, a newline, then payloads split at newlines
  corpus/stream/     a TCP stream and how it is cut and reordered (fuzz_stream)

Each seed is one small file named after what it holds. Checksums are filled
in, although the decoder never verifies them, so that the seeds are real
packets. Run it again after changing it; it replaces both directories.
"""

import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

SRC4, DST4 = bytes([198, 18, 0, 1]), bytes([198, 18, 0, 2])
SRC6 = bytes.fromhex("20010db8000000000000000000000001")
DST6 = bytes.fromhex("20010db8000000000000000000000002")

TCP, UDP, UDPLITE, SCTP, RDP = 6, 17, 136, 132, 27
HOP, ROUTING, FRAGMENT, ESP, AH, NONE, DEST = 0, 43, 44, 50, 51, 59, 60
IPIP4, IPIP94, IPV6_IN, GRE, ETHERIP, MPLS = 4, 94, 41, 47, 97, 137
ICMP, ICMP6 = 1, 58


def csum(data):
    """RFC 1071, complemented."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def pseudo4(proto, length):
    return SRC4 + DST4 + struct.pack("!BBH", 0, proto, length)


def pseudo6(proto, length):
    return SRC6 + DST6 + struct.pack("!IxxxB", length, proto)


# ---- Transports. `pseudo` is a function (proto, length) -> pseudo-header.

def tcp(payload=b"GET / HTTP/1.1\r\n\r\n", options=b"", flags=0x18, pseudo=pseudo4):
    assert len(options) % 4 == 0
    off = (20 + len(options)) // 4
    h = struct.pack("!HHIIBBHHH", 40000, 80, 1000, 2000, off << 4, flags, 65535, 0, 0) + options
    c = csum(pseudo(TCP, len(h) + len(payload)) + h + payload)
    return h[:16] + struct.pack("!H", c) + h[18:] + payload


def udp(payload=b"query", pseudo=pseudo4, length=None, proto=UDP):
    n = 8 + len(payload) if length is None else length
    h = struct.pack("!HHHH", 5353, 5300, n, 0)
    c = csum(pseudo(proto, 8 + len(payload)) + h + payload) or 0xFFFF
    return h[:6] + struct.pack("!H", c) + payload


def udplite(payload=b"lite data", pseudo=pseudo4):
    return udp(payload, pseudo, length=8, proto=UDPLITE)  # coverage: the header only


def sctp(payload=None):
    # Common header, then a DATA chunk (RFC 9260 3.3.1). The CRC32c is not
    # computed: nothing here reads it.
    data = b"sctp user data"
    chunk = struct.pack("!BBHIHHI", 0, 3, 16 + len(data), 1, 0, 0, 0) + data
    return struct.pack("!HHII", 3000, 3001, 0x1234, 0) + (payload or chunk)


def rdp(payload=b"rdp data", syn=False):
    # RFC 908 3.2: flags/version, header length in 16-bit units, ports, data
    # length, sequence and acknowledgment numbers, checksum; a SYN carries 6
    # more bytes (max outstanding, max segment size, options).
    hlen = 12 if syn else 9
    flags = 0x80 | 0x02 if syn else 0x40 | 0x02
    h = struct.pack("!BBBBHIII", flags, hlen, 10, 11, len(payload), 1, 1, 0)[:18]
    h += b"\0" * (hlen * 2 - len(h))
    return h + (b"" if syn else payload)


# ---- IP headers and extensions.

def ipv4(proto, payload, options=b"", flags_fragment=0x4000, total=None, ttl=64):
    assert len(options) % 4 == 0
    ihl = 5 + len(options) // 4
    length = ihl * 4 + len(payload) if total is None else total
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, length, 0x1C46, flags_fragment, ttl, proto, 0,
                    SRC4, DST4) + options
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + payload


def ipv6(nh, payload, plen=None):
    n = len(payload) if plen is None else plen
    return struct.pack("!IHBB16s16s", 0x60000000, n, nh, 64, SRC6, DST6) + payload


def ext(nh, options):
    """Hop-by-hop or destination options header, padded with PadN."""
    body = bytes([nh, 0]) + options
    pad = -len(body) % 8
    if pad == 1:
        body += b"\0"
    elif pad:
        body += bytes([1, pad - 2]) + b"\0" * (pad - 2)
    return bytes([nh, len(body) // 8 - 1]) + body[2:]


def routing(nh, rtype, addresses=1, segments_left=0):
    body = struct.pack("!BBBBI", nh, 2 * addresses, rtype, segments_left, 0)
    return body + DST6 * addresses


def fragment(nh, offset=0, more=True):
    return struct.pack("!BBHI", nh, 0, offset << 3 | int(more), 0xABCD)


def ah(nh, icv_bytes=12):
    length = 12 + icv_bytes
    return struct.pack("!BBHII", nh, length // 4 - 2, 0, 0x100, 1) + b"\xAA" * icv_bytes


# ---- Tunnel framings.

def gre(proto, payload, checksum=False, key=None, seq=None):
    flags = (0x80 if checksum else 0) | (0x20 if key is not None else 0) | (0x10 if seq is not None else 0)
    h = struct.pack("!BBH", flags, 0, proto)
    if checksum:
        h += b"\0\0\0\0"
    if key is not None:
        h += struct.pack("!I", key)
    if seq is not None:
        h += struct.pack("!I", seq)
    if checksum:
        c = csum(h + payload)
        h = h[:4] + struct.pack("!H", c) + h[6:]
    return h + payload


def ethernet(ethertype, payload, vlans=()):
    """Ethernet II without FCS; each VLAN tag is its TPID and TCI (IEEE 802.1Q)."""
    out = bytes.fromhex("020000000002") + bytes.fromhex("020000000001")
    for tpid, vid in vlans:
        out += struct.pack("!HH", tpid, vid)
    return out + struct.pack("!H", ethertype) + payload


def mpls(payload, labels=(100,)):
    out = b""
    for i, label in enumerate(labels):
        bottom = 1 if i == len(labels) - 1 else 0
        out += struct.pack("!I", label << 12 | bottom << 8 | 64)
    return out + payload


# ---- The seeds.

def packets():
    p = {}
    # Plain IPv4 and IPv6 with each transport.
    p["ipv4_tcp"] = ipv4(TCP, tcp())
    p["ipv4_tcp_syn_data"] = ipv4(TCP, tcp(b"syn payload", flags=0x02))
    p["ipv4_tcp_rst_data"] = ipv4(TCP, tcp(b"rst payload", flags=0x04))
    p["ipv4_tcp_fin_urg"] = ipv4(TCP, tcp(b"urgent", flags=0x39))
    p["ipv4_tcp_empty"] = ipv4(TCP, tcp(b"", flags=0x10))
    p["ipv4_udp"] = ipv4(UDP, udp())
    p["ipv4_udp_length0"] = ipv4(UDP, udp(b"jumbo style", length=0))
    p["ipv4_udp_length5"] = ipv4(UDP, udp(b"short", length=5))
    p["ipv4_udplite"] = ipv4(UDPLITE, udplite())
    p["ipv4_sctp"] = ipv4(SCTP, sctp())
    p["ipv4_rdp"] = ipv4(RDP, rdp())
    p["ipv4_rdp_syn"] = ipv4(RDP, rdp(syn=True))
    p["ipv4_icmp"] = ipv4(ICMP, bytes.fromhex("0800f7ff00000000"))
    p["ipv6_tcp"] = ipv6(TCP, tcp(pseudo=pseudo6))
    p["ipv6_udp"] = ipv6(UDP, udp(pseudo=pseudo6))
    p["ipv6_udplite"] = ipv6(UDPLITE, udplite(pseudo=pseudo6))
    p["ipv6_sctp"] = ipv6(SCTP, sctp())
    p["ipv6_rdp"] = ipv6(RDP, rdp())
    p["ipv6_icmpv6"] = ipv6(ICMP6, bytes.fromhex("8000000000000000"))

    # TCP options.
    mss, sackp, nop, eol = b"\x02\x04\x05\xb4", b"\x04\x02", b"\x01", b"\x00"
    ts = b"\x08\x0a" + struct.pack("!II", 1, 2)
    p["ipv4_tcp_opt_nop_nop_ts"] = ipv4(TCP, tcp(b"x" * 100, nop + nop + ts))
    p["ipv4_tcp_opt_mss_sackp_eol_trailer"] = ipv4(TCP, tcp(b"data", mss + sackp + eol + b"\x7f"))
    p["ipv4_tcp_opt_nop3_eol_trailer4"] = ipv4(TCP, tcp(b"data", nop * 3 + eol + b"\x11\x22\x33\x44"))
    p["ipv4_tcp_opt_eol_first"] = ipv4(TCP, tcp(b"data", eol + b"\x05" * 7))
    p["ipv4_tcp_opt_wscale_sack"] = ipv4(TCP, tcp(b"data", nop + b"\x03\x03\x07" + nop + nop +
                                                  b"\x05\x0a" + struct.pack("!II", 5, 9)))
    p["ipv4_tcp_opt_unreadable_len1"] = ipv4(TCP, tcp(b"data", b"\x02\x01\x00\x00"))
    p["ipv4_tcp_opt_unreadable_past_end"] = ipv4(TCP, tcp(b"data", b"\x08\x0a\x00\x00"))
    p["ipv6_tcp_opt_ts"] = ipv6(TCP, tcp(b"v6 data", nop + nop + ts, pseudo=pseudo6))
    t = tcp(b"data")
    p["ipv4_tcp_offset3"] = ipv4(TCP, t[:12] + b"\x30" + t[13:])
    p["ipv4_tcp_offset15"] = ipv4(TCP, t[:12] + b"\xf0" + t[13:])
    p["ipv4_tcp_reserved_ns"] = ipv4(TCP, t[:12] + b"\x5f" + t[13:])

    # IPv4 header variants and options.
    router_alert = b"\x94\x04\x00\x00"
    p["ipv4_opt_router_alert_tcp"] = ipv4(TCP, tcp(), router_alert)
    p["ipv4_opt_eol_first_40"] = ipv4(TCP, tcp(), eol + b"\x01" * 39)
    p["ipv4_opt_nop_timestamp"] = ipv4(TCP, tcp(), nop + b"\x44\x0c\x05\x00" + b"\0" * 8 + b"\0\0\0")
    p["ipv4_opt_malformed_len2"] = ipv4(TCP, tcp(), b"\x07\x02\x00\x00")
    p["ipv4_total0_tcp"] = ipv4(TCP, tcp(), total=0)
    p["ipv4_padding_after_total"] = ipv4(TCP, tcp()) + b"\0" * 6
    p["ipv4_truncated_capture"] = ipv4(TCP, tcp(b"y" * 200))[:80]
    p["ipv4_first_fragment"] = ipv4(UDP, udp(), flags_fragment=0x2000)
    p["ipv4_later_fragment"] = ipv4(UDP, b"fragment data", flags_fragment=0x0010)
    p["ipv4_header_only"] = ipv4(TCP, b"")
    p["ipv4_ihl4"] = bytes([0x44]) + ipv4(TCP, tcp())[1:]

    # IPv6 extension headers.
    pad1, jumbo = b"\x00", b"\xc2\x04" + struct.pack("!I", 70000)
    p["ipv6_hop_pad1_tcp"] = ipv6(HOP, ext(TCP, pad1 * 4) + tcp(pseudo=pseudo6))
    p["ipv6_hop_padn_tcp"] = ipv6(HOP, ext(TCP, b"\x01\x02\x00\x00") + tcp(pseudo=pseudo6))
    p["ipv6_hop_dest_tcp"] = ipv6(HOP, ext(DEST, b"") + ext(TCP, b"\x05\x02\x00\x00") +
                                  tcp(pseudo=pseudo6))
    p["ipv6_dest_udp"] = ipv6(DEST, ext(UDP, b"") + udp(pseudo=pseudo6))
    p["ipv6_routing0_tcp"] = ipv6(ROUTING, routing(TCP, 0) + tcp(pseudo=pseudo6))
    p["ipv6_routing2_tcp"] = ipv6(ROUTING, routing(TCP, 2) + tcp(pseudo=pseudo6))
    p["ipv6_routing253_dest_udp"] = ipv6(ROUTING, routing(DEST, 253, 2) + ext(UDP, b"") +
                                         udp(pseudo=pseudo6))
    p["ipv6_fragment_first"] = ipv6(FRAGMENT, fragment(UDP) + udp(pseudo=pseudo6))
    p["ipv6_ah_udp"] = ipv6(AH, ah(UDP) + udp(pseudo=pseudo6))
    p["ipv6_ah_tcp"] = ipv6(AH, ah(TCP) + tcp(pseudo=pseudo6))
    p["ipv6_esp"] = ipv6(ESP, struct.pack("!II", 0x100, 1) + b"\x55" * 24)
    p["ipv6_no_next_header"] = ipv6(NONE, b"")
    p["ipv6_payload_length0"] = ipv6(TCP, tcp(pseudo=pseudo6), plen=0)
    p["ipv6_jumbo_tcp"] = ipv6(HOP, ext(TCP, jumbo) + tcp(pseudo=pseudo6), plen=0)
    p["ipv6_hop_payload_length0_udp"] = ipv6(HOP, ext(UDP, b"") + udp(pseudo=pseudo6), plen=0)
    p["ipv6_hop_malformed_option"] = ipv6(HOP, bytes([TCP, 0, 5, 9, 0, 0, 0, 0]) + tcp(pseudo=pseudo6))
    p["ipv4_dest_options_tcp"] = ipv4(DEST, ext(TCP, b"") + tcp())
    p["ipv4_ah_tcp"] = ipv4(AH, ah(TCP) + tcp())

    # Tunnels.
    p["ipv4_in_ipv4_tcp"] = ipv4(IPIP4, ipv4(TCP, tcp()))
    p["ipv4_in_ipv4_proto94_udp"] = ipv4(IPIP94, ipv4(UDP, udp()))
    p["ipv6_in_ipv4_tcp"] = ipv4(IPV6_IN, ipv6(TCP, tcp(pseudo=pseudo6)))
    p["ipv4_in_ipv6_tcp"] = ipv6(IPIP4, ipv4(TCP, tcp()))
    p["ipv6_in_ipv6_hop_tcp"] = ipv6(IPV6_IN, ipv6(HOP, ext(TCP, b"") + tcp(pseudo=pseudo6)))
    p["ipv4_gre_ipv4_tcp"] = ipv4(GRE, gre(0x0800, ipv4(TCP, tcp())))
    p["ipv4_gre_csum_key_seq_ipv4_udp"] = ipv4(GRE, gre(0x0800, ipv4(UDP, udp()), True, 42, 7))
    p["ipv4_gre_key_ipv6_tcp"] = ipv4(GRE, gre(0x86DD, ipv6(TCP, tcp(pseudo=pseudo6)), key=1))
    p["ipv6_gre_seq_ipv4_tcp"] = ipv6(GRE, gre(0x0800, ipv4(TCP, tcp()), seq=3))
    p["ipv4_gre_eth_ipv4_tcp"] = ipv4(GRE, gre(0x6558, ethernet(0x0800, ipv4(TCP, tcp()))))
    p["ipv4_gre_eth_vlan_ipv4_udp"] = ipv4(GRE, gre(0x6558, ethernet(0x0800, ipv4(UDP, udp()),
                                                                     [(0x8100, 10)])))
    p["ipv4_gre_eth_qinq_ipv6_tcp"] = ipv4(GRE, gre(0x6558, ethernet(
        0x86DD, ipv6(TCP, tcp(pseudo=pseudo6)), [(0x88A8, 100), (0x8100, 200)])))
    p["ipv4_gre_eth_mpls_ipv4_tcp"] = ipv4(GRE, gre(0x6558, ethernet(0x8847, mpls(ipv4(TCP, tcp())))))
    p["ipv4_gre_mpls2_ipv6_udp"] = ipv4(GRE, gre(0x8847, mpls(ipv6(UDP, udp(pseudo=pseudo6)), (16, 17))))
    p["ipv4_gre_routing_bit"] = ipv4(GRE, b"\x40\x00\x08\x00" + ipv4(TCP, tcp()))
    p["ipv4_gre_unknown_proto"] = ipv4(GRE, gre(0x88B5, b"opaque"))
    p["ipv4_etherip_ipv4_tcp"] = ipv4(ETHERIP, b"\x30\x00" + ethernet(0x0800, ipv4(TCP, tcp())))
    p["ipv6_etherip_vlan_ipv6_udp"] = ipv6(ETHERIP, b"\x30\x00" + ethernet(
        0x86DD, ipv6(UDP, udp(pseudo=pseudo6)), [(0x8100, 5)]))
    p["ipv4_mpls_ipv4_tcp"] = ipv4(MPLS, mpls(ipv4(TCP, tcp())))
    p["ipv6_mpls3_ipv6_tcp"] = ipv6(MPLS, mpls(ipv6(TCP, tcp(pseudo=pseudo6)), (1, 2, 3)))
    p["ipv4_mpls_not_ip"] = ipv4(MPLS, mpls(b"\x00\x01\x02\x03"))
    p["ipv4_gre_ipv4_gre_ipv4_tcp"] = ipv4(GRE, gre(0x0800, ipv4(GRE, gre(0x0800, ipv4(TCP, tcp())))))
    return p


def rule_lines():
    """Seeds for fuzz_rule_line: the rule line, a newline, then the payloads
    separated by 0xff bytes."""
    def tok(prefix, pattern):
        return prefix + pattern.encode("latin-1").hex()

    def seed(tokens, *payloads):
        return " ".join(tokens) + "\n" + "\xff".join(payloads)

    return {
        "blacklist_in": seed([tok("i0", "abc")], "xxabcxx", "nothing here"),
        "whitelists_all_must_match": seed([tok("i1", "abc"), tok("i1", "def")], "abc only", "abc def"),
        "black_before_white": seed([tok("i1", "abc"), tok("i0", "abc")], "abc"),
        "directions": seed([tok("o0", "abc"), tok("x0", "abc"), tok("O1", "ttt")], "abc", "ttt"),
        "upper_case_prefix_and_hex": seed(["I0414A", "i0414a"], "AJ"),
        "empty_patterns": seed(["i0", "i1", "o0"], "anything", ""),
        "refused_tokens": seed(["i061626", "i06g", "i000", "i028", tok("i0", "ok") + "\r"], "ok"),
        "spaces_and_short_pieces": seed(["", "", tok("i0", "abc"), "", "x", "i"], "abc"),
        "tab_joins_tokens": seed([tok("i0", "abc") + "\t" + tok("i0", "def")], "def"),
        "escaped_nul": seed([tok("i0", "\\x00")], "a\0b"),
        "anchors_classes_and_groups": seed(
            [tok("i0", "^GET /(admin|secret)"), tok("i1", "(?i)host:\\s*[a-z.]+"),
             tok("o0", "\\d{3,}-\\d{4}"), tok("i0", "(a|b)*c\\1"), tok("o1", "(?s).")],
            "GET /admin HTTP/1.1\r\nHost: example\r\n", "555-1234"),
        "backtracking": seed([tok("i0", "(a+)+$"), tok("i1", "(x*)*y")], "a" * 12 + "!", "x" * 12),
        "same_token_twice": seed([tok("i0", "dup"), tok("i0", "dup")], "dup"),
        "empty_line": seed([], "payload"),
        # Plain and dotted literals, which the table may search without PCRE2.
        "literal_one_byte": seed([tok("o0", "a")], "a", "b", ""),
        "literal_dot_and_newline": seed([tok("i0", "a.b"), tok("o1", "x..y")], "a\nb", "axb", "x\n\ny"),
        "literal_dot_alone": seed([tok("i0", "."), tok("o0", "..")], "\n", "\n\n", "ab"),
        "literal_repeats": seed([tok("i0", "abcabd"), tok("i1", "aab")], "abcabcabd", "aaab"),
        "literal_long_anchor": seed([tok("i0", "x" * 120 + "." + "x" * 3)], "y" + "x" * 120 + "zxxx"),
        "literal_escaped_and_high_bytes": seed([tok("i0", "a\\.b"), tok("i0", "a\x7fb"), tok("i0", "\xfe\x80")],
                                      "a.b", "a\x7fb", "\xfe\x80"),
    }


def streams():
    """fuzz_stream: the first half of a seed is the stream over the alphabet
    F L A G - x = . (each byte's low three bits), the second half the schedule:
    per piece a byte whose low five bits give its length less one (bit 7: also
    send a copy with other boundaries), then per piece a byte whose bit 0 swaps
    it with one of the next three."""
    code = {c: i for i, c in enumerate("FLAG-x=.")}

    def seed(stream, schedule):
        half = bytes(code[c] for c in stream)
        return half + bytes(schedule).ljust(len(half), b"\0")[:len(half)]

    return {
        "split_pattern": seed("....FLAG-x=....", [5, 3, 1, 0x81, 2, 1, 0, 1]),
        "pattern_sent_twice": seed("FLAG-x=.FLAG-x=.", [2, 0xa1, 4, 3, 1, 0, 1, 1]),
        "clean_reordered": seed(".x.x.x.x.x.x.x.x", [1, 1, 2, 0x83, 1, 3, 1, 1]),
    }


def write_dir(name, seeds):
    path = os.path.join(HERE, "corpus", name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for seed, data in seeds.items():
        if isinstance(data, str):
            data = data.encode("latin-1")
        with open(os.path.join(path, seed), "wb") as f:
            f.write(data)


def main():
    write_dir("packets", packets())
    write_dir("rule_line", rule_lines())
    write_dir("stream", streams())


if __name__ == "__main__":
    main()
