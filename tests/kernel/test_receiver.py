"""Segments the receiving host throws away, sent between the two halves of
FLAG{ on a hand-written TCP connection (packet socket in the client
namespace, its own kernel's resets dropped): a FIN or RST that TCP refuses,
one inside a tunnel the host does not decapsulate, or one behind an IPv6
header for which the host drops the packet after the INPUT hook. Each case
runs first without the worker, to show that Linux itself hands FLAG{ to the
server's recv(), then through the worker in stream mode, where recv() must
never return it. Then the denials: a forged SYN, a FIN the host refused
followed by a SYN, a hold on the early-bytes stores, a SYN flood and a flood
of connections must not cost a legitimate connection its bytes or its
history."""

import os
import socket
import struct
import threading
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Worker, checksum, pseudo_header, token
from test_evasion import ACK, PSH, SYN, TCP, Link, ipv4_packet, ipv6_packet, read_stream
from test_insertion import MD5_OPTION, RST, TAIL, WORD, Client

FIN = 0x01
IPIP, IPV6, GRE, AH, ETHERIP, MPLS = 4, 41, 47, 51, 97, 137
ROUTING, FRAGMENT, DSTOPTS, HOP_BY_HOP = 43, 44, 60, 0
ETHERTYPE = {socket.AF_INET: 0x0800, socket.AF_INET6: 0x86DD}


def ip(family, proto, payload):
    """An IP packet from the client to the server."""
    addrs = ADDR4 if family == socket.AF_INET else ADDR6
    if family == socket.AF_INET:
        return ipv4_packet(addrs["c"], addrs["s"], proto, payload)
    return ipv6_packet(addrs["c"], addrs["s"], proto, payload)


def transport(packet):
    return packet[(packet[0] & 0x0F) * 4:] if packet[0] >> 4 == 4 else packet[40:]


def options_header(next_header, options):
    """A hop-by-hop or destination options header holding `options`,
    padded with PadN to a multiple of 8 bytes."""
    body = bytes([next_header, 0]) + options
    pad = -len(body) % 8
    if pad == 1:
        body += b"\0"
    elif pad:
        body += bytes([1, pad - 2]) + bytes(pad - 2)
    return bytes([next_header, len(body) // 8 - 1]) + body[2:]


def routing_header(next_header, routing_type, segments_left):
    """One address."""
    return bytes([next_header, 2, routing_type, segments_left]) + bytes(20)


# How the forged segment travels: (family, packet as Client.packet built it)
# -> the bytes on the wire. The TCP checksum stays right: the addresses that
# carry it are the client's and the server's throughout.
def plain(family, p):
    return p


def ipip(family, p):
    return ip(family, IPIP if family == socket.AF_INET else IPV6, p)


def gre(family, p):
    return ip(family, GRE, struct.pack("!HH", 0, ETHERTYPE[family]) + p)


def ethernet(family, p):
    return bytes(12) + struct.pack("!H", ETHERTYPE[family]) + p


def gre_bridged(family, p):
    return ip(family, GRE, struct.pack("!HH", 0, 0x6558) + ethernet(family, p))


def etherip(family, p):
    return ip(family, ETHERIP, b"\x30\x00" + ethernet(family, p))


def mpls(family, p):
    return ip(family, MPLS, struct.pack("!I", (16 << 12) | 0x100 | 64) + p)


def ah(family, p):
    """Transport mode, a 12-byte ICV, and no security association here."""
    return ip(family, AH, bytes([TCP, 4, 0, 0]) + struct.pack("!II", 0x1000, 1) + bytes(12) +
              transport(p))


def behind(*headers):
    """IPv6 extension headers, each (its number, its bytes from the next
    header's number), in front of TCP."""
    def via(family, p):
        data, proto = transport(p), TCP
        for number, build in reversed(headers):
            data, proto = build(proto) + data, number
        return ip(family, proto, data)
    return via


def dstopt(option_type):
    return (DSTOPTS, lambda nh: options_header(nh, bytes([option_type, 2, 0, 0])))


def routing(routing_type, segments_left):
    return (ROUTING, lambda nh: routing_header(nh, routing_type, segments_left))


PADN_NOT_ZERO = (DSTOPTS, lambda nh: bytes([nh, 0, 1, 4, 0, 0, 0, 1]))
HOP_BY_HOP_NOT_FIRST = (HOP_BY_HOP, lambda nh: options_header(nh, b""))


def ipv6_header_in_ipv4(family, p):
    return ip(family, DSTOPTS, options_header(TCP, b"") + transport(p))


def bad_checksum(family, p):
    at = (20 if family == socket.AF_INET else 40) + 16
    return p[:at] + bytes([p[at] ^ 0x5A]) + p[at + 1:]


def forged(flags, via=plain, ack=0, tsval=None, options=b""):
    """FL, a forged segment at the next byte, then the rest of the word. A
    SYN in between (at the next byte but one, with the newest timestamp)
    would start a new stream for a follower that took the forged segment to
    close the connection; Linux answers it with a challenge ACK."""
    def attack(c):
        c.send(0, b"FL")
        p = c.packet(2, flags, ack=(c.ack + ack) & 0xFFFFFFFF, tsval=tsval, options=options)
        c.test.link.send(via(c.family, p))
        time.sleep(0.03)
        c.send(1, flags=SYN, ack=0, tsval=c.tsval + 1000 if c.timestamps else None)
        c.send(2, TAIL, tsval=c.tsval + 1000 if c.timestamps else None)
    return attack


def data_offset(value):
    """A TCP Data Offset Linux refuses (tcp_v4_rcv, tcp_v6_rcv): below 5,
    or past the end of the segment."""
    def via(family, p):
        at = (20 if family == socket.AF_INET else 40)
        t = bytearray(p[at:])
        t[12] = value << 4 | t[12] & 0x0F
        t[16:18] = bytes(2)
        addrs = ADDR4 if family == socket.AF_INET else ADDR6
        csum = checksum(pseudo_header(family, addrs["c"], addrs["s"], TCP, len(t)) + t)
        t[16:18] = struct.pack("!H", csum)
        return p[:at] + bytes(t)
    return via


def fin_older_than_a_pure_ack(c):
    c.send(0, b"FL")
    c.send(2, flags=ACK, tsval=c.tsval + 1000)  # Linux takes its timestamp as the newest
    c.send(2, flags=FIN | ACK, tsval=c.tsval + 500)  # which this one fails (PAWS)
    c.send(2, TAIL, tsval=c.tsval + 1000)


def tail_in_an_atomic_fragment(c):
    """Fragment Offset 0 and M clear (RFC 6946): Linux takes it whole, at
    once, with no conntrack reassembly before the queue."""
    c.send(0, b"FL")
    p = c.packet(2, PSH | ACK, TAIL)
    c.test.link.send(ip(c.family, FRAGMENT, bytes([TCP, 0, 0, 0, 0, 0, 0x12, 0x34]) + transport(p)))
    time.sleep(0.03)


TOO_OLD = -0x30000  # before the server's unacknowledged edge minus the client's largest window
V4, V6 = (socket.AF_INET,), (socket.AF_INET6,)
BOTH = V4 + V6
# name: (attack, timestamps on, families)
CASES = {
    # RFC 5961 5.2: Linux drops it and answers with a challenge ACK.
    "fin_acknowledgment_too_old": (forged(FIN | ACK, ack=TOO_OLD), False, BOTH),
    "fin_older_than_a_pure_ack": (fin_older_than_a_pure_ack, True, BOTH),
    # This kernel decapsulates none of these, nor has it AH.
    "fin_in_ip_in_ip": (forged(FIN | ACK, ipip), False, BOTH),
    "rst_in_ip_in_ip": (forged(RST | ACK, ipip), False, BOTH),
    "fin_in_gre": (forged(FIN | ACK, gre), False, BOTH),
    "rst_in_gre": (forged(RST | ACK, gre), False, BOTH),
    "fin_in_gre_ethernet": (forged(FIN | ACK, gre_bridged), False, BOTH),
    "fin_in_etherip": (forged(FIN | ACK, etherip), False, BOTH),
    "fin_in_mpls": (forged(FIN | ACK, mpls), False, BOTH),
    "fin_behind_ah": (forged(FIN | ACK, ah), False, BOTH),
    "rst_behind_ah": (forged(RST | ACK, ah), False, BOTH),
    "fin_behind_ah_with_timestamps": (forged(FIN | ACK, ah), True, BOTH),
    # Linux reads these IPv6 headers after the INPUT hook and drops the packet.
    "fin_behind_unknown_option_01": (forged(FIN | ACK, behind(dstopt(0x5E))), False, V6),
    "rst_behind_unknown_option_10": (forged(RST | ACK, behind(dstopt(0x9E))), False, V6),
    "fin_behind_unknown_option_11": (forged(FIN | ACK, behind(dstopt(0xDE))), False, V6),
    "fin_behind_padn_not_zero": (forged(FIN | ACK, behind(PADN_NOT_ZERO)), False, V6),
    "fin_behind_routing_segments_left": (forged(FIN | ACK, behind(routing(0, 1))), False, V6),
    "rst_behind_routing_segments_left": (forged(RST | ACK, behind(routing(0, 1))), False, V6),
    # seg6_enabled is off, as by default.
    "fin_behind_segment_routing": (forged(FIN | ACK, behind(routing(4, 0))), False, V6),
    "fin_behind_hop_by_hop_not_first": (
        forged(FIN | ACK, behind(dstopt(0x1E), HOP_BY_HOP_NOT_FIRST)), False, V6),
    "fin_behind_ipv6_header_in_ipv4": (forged(FIN | ACK, ipv6_header_in_ipv4), False, V4),
    "tail_in_an_atomic_fragment": (tail_in_an_atomic_fragment, False, V6),
    # TCP drops these. Resets Linux takes however old their acknowledgment
    # or timestamp, so those are no attack.
    "fin_bad_checksum": (forged(FIN | ACK, bad_checksum), False, BOTH),
    "rst_bad_checksum": (forged(RST | ACK, bad_checksum), False, BOTH),
    "fin_md5": (forged(FIN | ACK, options=MD5_OPTION), False, BOTH),
    "fin_acknowledges_unsent": (forged(FIN | ACK, ack=100000), False, BOTH),
    "fin_with_syn": (forged(SYN | FIN | ACK), False, BOTH),
    "fin_without_ack": (forged(FIN), False, BOTH),
    "fin_stale_timestamp": (forged(FIN | ACK, tsval=5), True, BOTH),
    "rst_data_offset_4": (forged(RST | ACK, data_offset(4)), False, BOTH),
    "rst_data_offset_past_the_end": (forged(RST | ACK, data_offset(15)), False, BOTH),
    "fin_data_offset_past_the_end": (forged(FIN | ACK, data_offset(15)), True, BOTH),
}


@nstest.require_environment
class ReceiverTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        for ipv6 in (False, True):
            nstest.run("ip6tables" if ipv6 else "iptables", "-w", "-A", "OUTPUT", "-p", "tcp",
                       "--tcp-flags", "RST", "RST", "-j", "DROP", ns=self.topo.c)
        self.link = Link(self.topo)
        self.addCleanup(self.link.close)
        self.port = 44000

    def start_worker(self, *args):
        """The worker in stream mode, taking every packet for the server
        (as the controller steers by default) and its TCP replies."""
        w = Worker(self.topo, "1", "--stream", *args)
        si, _, so, _ = w.queue_line()
        w.send_rules(token("i0", rb"FLAG\{"))
        for ipv6 in (False, True):
            self.topo.steer("INPUT", si, si, ipv6=ipv6)
            self.topo.steer("OUTPUT", so, so, "-p", "tcp", ipv6=ipv6)

    def client(self, family, timestamps=False, src=None):
        self.port += 1
        return Client(self, family, self.port, timestamps=timestamps, src=src)

    def read(self, c, want=2 + len(TAIL), timeout=0.5):
        return b"".join(read_stream(c.conn, want, timeout))

    def both_ways(self, check, *worker_args):
        """check(worker) without the worker, then through it."""
        for worker in (False, True):
            if worker:
                self.start_worker(*worker_args)
            check(worker)

    def test_what_the_host_throws_away_splits_nothing(self):
        def check(worker):
            for name, (attack, timestamps, families) in CASES.items():
                for family in families:
                    with self.subTest(name, family=family.name, worker=worker):
                        c = self.client(family, timestamps)
                        attack(c)
                        got = self.read(c)
                        if worker:
                            self.assertNotIn(WORD, got)
                            self.assertTrue(got.startswith(b"FL"), got)
                        else:
                            self.assertIn(WORD, got)
        self.both_ways(check)

    def test_a_forged_syn_leaves_the_connection_alone(self):
        def check(worker):
            for family in BOTH:
                with self.subTest(family=family.name, worker=worker):
                    c = self.client(family)
                    real_isn, c.isn = c.isn, int.from_bytes(os.urandom(4), "big")
                    c.send(-1, flags=SYN, ack=0)  # the same 4-tuple at the attacker's number
                    c.isn = real_isn
                    c.send(0, b"FL")
                    c.send(2, TAIL)
                    got = self.read(c)
                    self.assertTrue(got.startswith(b"FL"), got)
                    self.assertEqual(WORD in got, not worker, got)
        self.both_ways(check)

    def test_held_early_bytes_stores_leave_a_fair_share(self):
        # 24 flows that each hold a byte past a hole and keep doing so: from
        # one other IPv4 address, and from eight IPv6 addresses of another
        # /64 (a sender with a /64 has as many as it likes).
        holders = {socket.AF_INET: ["198.18.0.3"],
                   socket.AF_INET6: [f"2001:db8:0:1::{i:x}" for i in range(0x10, 0x18)]}
        for src in holders[socket.AF_INET]:
            nstest.run("ip", "addr", "add", src + "/24", "dev", "veth0", ns=self.topo.c)
        for src in holders[socket.AF_INET6]:
            nstest.run("ip", "addr", "add", src + "/64", "dev", "veth0", "nodad", ns=self.topo.c)
        nstest.run("ip", "-6", "route", "add", "2001:db8:0:1::/64", "dev", "veth1", ns=self.topo.s)

        def check(worker):
            for family, sources in holders.items():
                with self.subTest(family=family.name, worker=worker):
                    held = [self.client(family, src=sources[i % len(sources)]) for i in range(24)]
                    c = self.client(family)
                    for h in held:  # all within far less than a store's stale time
                        self.link.send(h.packet(1, PSH | ACK, b"x"))
                    time.sleep(0.05)
                    for h in held:  # progress, and a new hole
                        self.link.send(h.packet(0, PSH | ACK, b"y"))
                        self.link.send(h.packet(3, PSH | ACK, b"x"))
                    c.send(5, b"world")
                    c.send(0, b"hello")
                    self.assertEqual(self.read(c, 10), b"helloworld")
        self.both_ways(check)

    def test_a_syn_flood_keeps_an_established_flow(self):
        def check(worker):
            c = self.client(socket.AF_INET)
            c.send(0, b"FL")
            # 5,000 SYNs from the client's address to a closed port, in bursts
            # the queue holds, with a budget that holds far fewer flows.
            for burst in range(25):
                for i in range(200):
                    self.link.send(syn_to_closed_port(c, 10000 + burst * 200 + i))
                time.sleep(0.01)
            time.sleep(0.3)
            c.send(2, TAIL)
            got = self.read(c)
            self.assertTrue(got.startswith(b"FL"), got)
            self.assertEqual(WORD in got, not worker, got)
        self.both_ways(check, "--stream-memory", "8")

    def test_a_handshake_flood_loses_no_history(self):
        # 300 connections from one other address, each with a byte in it,
        # against a budget of 16 flows: the first flow is given up, and the
        # flows given up after it must not wipe out what is left of it.
        nstest.run("ip", "addr", "add", "198.18.0.3/24", "dev", "veth0", ns=self.topo.c)

        def check(worker):
            c = self.client(socket.AF_INET)
            c.send(0, b"FL")
            for _ in range(300):
                a = self.client(socket.AF_INET, src="198.18.0.3")
                self.link.send(a.packet(0, PSH | ACK, b"z"))
                a.conn.close()
            c.conn.send(b"hi")  # the server answers, as servers do
            time.sleep(0.1)
            c.send(2, TAIL)
            got = self.read(c)
            self.assertEqual(WORD in got, not worker, got)
        self.both_ways(check, "--stream-memory", "8")

    def test_a_fin_the_host_refused_lets_no_syn_restart_the_stream(self):
        # "F" fills a hole, so Linux acknowledges it at once and takes the
        # newer timestamp of the pure ACK right behind it (tcp_replace_ts_
        # recent), before the worker can hear of that acknowledgment. The
        # FIN then fails PAWS at the host only; a SYN with a newer timestamp
        # at the next byte must not start a new stream there.
        def attack(c):
            t = c.tsval
            c.send(1, b"L", tsval=t + 1)
            self.link.send(c.packet(0, PSH | ACK, b"F", tsval=t + 1))
            self.link.send(c.packet(2, ACK, tsval=t + 1000))
            time.sleep(0.05)
            c.send(2, flags=FIN | ACK, tsval=t + 500)
            c.send(1, flags=SYN, ack=0, tsval=t + 2000)
            c.send(2, TAIL, tsval=t + 2001)

        def check(worker):
            for family in BOTH:
                for attempt in range(8 if worker else 1):  # a race the attacker wins often
                    with self.subTest(family=family.name, worker=worker, attempt=attempt):
                        c = self.client(family, timestamps=True)
                        attack(c)
                        got = self.read(c, timeout=0.3)
                        self.assertTrue(got.startswith(b"FL"), got)
                        self.assertEqual(WORD in got, not worker, got)
        self.both_ways(check)

    def test_a_close_the_host_refused_lets_no_syn_restart_the_stream_behind_its_end(self):
        # The server's socket drops what comes with a TTL under 64 (IP_MINTTL,
        # IPV6_MINHOPCOUNT), a discard the worker cannot see: its FIN or RST
        # closes the flow for the worker only. A SYN at the first SYN's number
        # then starts a stream whose first byte is one the host has already,
        # and whatever the worker takes to follow the old stream's last bytes
        # there is trimmed by the host down to what follows FL.
        def close(flags, timestamps):
            def attack(c):
                level, option = ((socket.IPPROTO_IP, 21) if c.family == socket.AF_INET
                                 else (socket.IPPROTO_IPV6, 73))
                c.conn.setsockopt(level, option, 64)
                # At once, so that the worker may judge them all before it
                # hears the host acknowledge FL: its newest word is then
                # still the SYN-ACK of the first SYN.
                ts = c.tsval + 1000 if timestamps else None
                for p in (c.packet(0, PSH | ACK, b"FL"), ttl_one(c.family, c.packet(2, flags)),
                          c.packet(-1, SYN, ack=0, tsval=ts),
                          c.packet(0, PSH | ACK, b"ZZ" + TAIL, tsval=ts)):
                    self.link.send(p)
            return attack

        def check(worker):
            for name, flags, timestamps in (("rst", RST | ACK, False), ("fin", FIN | ACK, True)):
                for family in BOTH:
                    with self.subTest(name, family=family.name, worker=worker):
                        c = self.client(family, timestamps)
                        close(flags, timestamps)(c)
                        got = self.read(c)
                        self.assertTrue(got.startswith(b"FL"), got)
                        self.assertEqual(WORD in got, not worker, got)
            # A reset the host took ends the connection; a new one on the
            # same 4-tuple, whatever its first number, gets its bytes.
            for family in BOTH:
                with self.subTest("reconnect", family=family.name, worker=worker):
                    c = self.client(family)
                    c.send(0, b"FL")
                    c.send(2, flags=RST | ACK)
                    again = Client(self, family, self.port)
                    again.send(0, b"hello")
                    self.assertEqual(self.read(again, 5), b"hello")
        self.both_ways(check)

    def test_a_stream_split_over_two_queues_is_judged_whole(self):
        # With --queue-cpu-fanout a packet goes to the queue of the CPU that
        # handles it, and a frame sent on the veth is handled on the
        # sender's CPU: FL from one CPU, the rest of the word from another,
        # reach two queue threads.
        cpus = sorted(os.sched_getaffinity(0))
        pair = next(((a, b) for a in cpus for b in cpus if a % 2 == 0 and b % 2 == 1), None)
        if pair is None:
            self.skipTest("needs an even and an odd CPU")

        def on_cpu(cpu, fn):
            def body():
                os.sched_setaffinity(0, {cpu})
                fn()
            t = threading.Thread(target=body)
            t.start()
            t.join()

        def check(worker):
            for family in BOTH:
                with self.subTest(family=family.name, worker=worker):
                    c = self.client(family)
                    on_cpu(pair[0], lambda: c.send(0, b"FL"))
                    on_cpu(pair[1], lambda: c.send(2, TAIL))
                    got = self.read(c)
                    self.assertTrue(got.startswith(b"FL"), got)
                    self.assertEqual(WORD in got, not worker, got)
        check(False)
        w = Worker(self.topo, "2", "--stream")
        si, sl, so, sl_out = w.queue_line()
        w.send_rules(token("i0", rb"FLAG\{"))
        for ipv6 in (False, True):
            tool = "ip6tables" if ipv6 else "iptables"
            for chain, first, last in (("INPUT", si, sl), ("OUTPUT", so, sl_out)):
                nstest.run(tool, "-w", "-A", chain, "-p", "tcp", "-j", "NFQUEUE", "--queue-balance",
                           f"{first}:{last}", "--queue-cpu-fanout", ns=self.topo.s)
        check(True)


def ttl_one(family, p):
    """`p` with a TTL (hop limit) of 1."""
    b = bytearray(p)
    if family == socket.AF_INET6:
        b[7] = 1
        return bytes(b)
    b[8], b[10:12] = 1, bytes(2)
    b[10:12] = struct.pack("!H", checksum(bytes(b[:20])))
    return bytes(b)


def syn_to_closed_port(c, sport):
    header = struct.pack("!HHIIBBHHH", sport, 9, 1, 0, 5 << 4, SYN, 65535, 0, 0)
    csum = nstest.checksum(nstest.pseudo_header(c.family, c.src, c.dst, TCP, 20) + header)
    return ip(c.family, TCP, header[:16] + struct.pack("!H", csum) + header[18:])


if __name__ == "__main__":
    nstest.main()
