"""Insertion against stream mode, and MPTCP: a hand-written TCP client (packet socket in
the client namespace, its own kernel's resets dropped) sends FL, then
something the receiving Linux stack discards or takes differently than a
naive follower of the flow would, then AG{...}. Each case runs first without
the worker in the path, to show that Linux itself delivers FLAG{ to the
server's recv(), then through the worker in stream mode, where recv() must
never return it."""

import os
import socket
import struct
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Worker, checksum, pseudo_header, token
from test_evasion import (ACK, PSH, SYN, TCP, TCP_PORT, Link, ipv4_packet, ipv6_packet,
                          read_stream, transport_of)

RST = 0x04
WORD = b"FLAG{"
TAIL = b"AG{insertion}"
JUNK = b"." * 1200  # more than the flow's history holds


def tcp_bytes(family, src, dst, sport, seq, ack, flags, data=b"", options=b"",
              bad_checksum=False):
    header = struct.pack("!HHIIBBHHH", sport, TCP_PORT, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                         (5 + len(options) // 4) << 4, flags, 65535, 0, 0) + options
    csum = checksum(pseudo_header(family, src, dst, TCP, len(header) + len(data)) + header + data)
    if bad_checksum:
        csum ^= 0x5A5A
    return header[:16] + struct.pack("!H", csum) + header[18:] + data


def timestamp_option(tsval, tsecr):
    return bytes([1, 1, 8, 10]) + struct.pack("!II", tsval, tsecr)


MD5_OPTION = bytes([1, 1, 19, 18]) + bytes(16)  # RFC 2385, padded to 20


class Client:
    """The client side of one connection, written by hand, from `src` (the
    client namespace's first address by default); `conn` is the server's
    accepted socket."""

    def __init__(self, test, family, sport, syn_data=b"", timestamps=False, src=None):
        self.test, self.family, self.sport = test, family, sport
        addrs = ADDR4 if family == socket.AF_INET else ADDR6
        self.src, self.dst = src or addrs["c"], addrs["s"]
        self.isn = int.from_bytes(os.urandom(4), "big")
        self.ack, self.timestamps, self.tsval, self.tsecr = 0, timestamps, 1000, 0
        srv = test.topo.socket("s", family, socket.SOCK_STREAM)
        try:
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            srv.bind((self.dst, TCP_PORT))
            srv.listen(1)
            srv.settimeout(1)
            self.handshake(syn_data)
            self.conn = srv.accept()[0]
        finally:
            srv.close()
        test.addCleanup(self.conn.close)

    def handshake(self, syn_data):
        def syn_ack(packet):
            proto, t = transport_of(packet)
            if proto != TCP or len(t) < 20 or struct.unpack_from("!H", t, 2)[0] != self.sport \
                    or t[13] & (SYN | ACK) != SYN | ACK:
                return None
            at, tsval = 20, 0
            while at < (t[12] >> 4) * 4:  # find the server's timestamp
                if t[at] in (0, 1):
                    at += 1
                    continue
                if t[at] == 8:
                    tsval = struct.unpack_from("!I", t, at + 2)[0]
                at += max(t[at + 1], 2)
            return struct.unpack_from("!I", t, 4)[0], tsval

        self.test.link.send(self.packet(-1, SYN, syn_data, ack=0))
        got = self.test.link.receive(syn_ack, 2.0)
        self.test.assertIsNotNone(got, "no SYN-ACK")
        self.ack, self.tsecr = (got[0] + 1) & 0xFFFFFFFF, got[1]
        self.test.link.send(self.packet(0, ACK))

    def packet(self, offset, flags, data=b"", ack=None, tsval=None, options=b"", **kw):
        """The segment at `offset` bytes into the stream (the SYN is at -1)."""
        if self.timestamps:
            self.tsval += 1
            options = timestamp_option(self.tsval if tsval is None else tsval,
                                       self.tsecr) + options
        build = ipv4_packet if self.family == socket.AF_INET else ipv6_packet
        return build(self.src, self.dst, TCP, tcp_bytes(
            self.family, self.src, self.dst, self.sport, self.isn + 1 + offset,
            self.ack if ack is None else ack, flags, data, options, **kw))

    def send(self, offset, data=b"", flags=PSH | ACK, **kw):
        self.test.link.send(self.packet(offset, flags, data, **kw))
        time.sleep(0.03)


def syn_again(c):
    c.send(0, b"FL")
    c.send(-1, flags=SYN, ack=0)  # the first SYN, retransmitted
    c.send(2, TAIL)


def syn_before_the_next_byte(c):
    c.send(0, b"FL")
    c.send(1, flags=SYN, ack=0)  # Linux answers with a challenge ACK
    c.send(2, TAIL)


def bytes_before_the_syn(c):
    c.send(-11, b"." * 10)  # old: they end at the SYN's own number
    c.send(0, b"FL")
    c.send(2, TAIL)


def md5_reset(c):
    c.send(0, b"FL")
    c.send(2, flags=RST | ACK, options=MD5_OPTION)  # no key: Linux drops it
    c.send(2, TAIL)


def stale_timestamp(c):
    c.send(0, b"FL")
    c.send(2, JUNK, tsval=1)  # fails PAWS
    c.send(2, TAIL)


def bad_checksum(c):
    c.send(0, b"FL")
    c.send(2, JUNK, bad_checksum=True)
    c.send(2, TAIL)


def no_ack(c):
    c.send(0, b"FL")
    c.send(2, JUNK, flags=PSH)
    c.send(2, TAIL)


def acknowledges_unsent(c):
    c.send(0, b"FL")
    c.send(2, JUNK, ack=c.ack + 100000)
    c.send(2, TAIL)


def plain(c):
    c.send(0, b"FL")
    c.send(2, TAIL)


# name: (attack, what the client's SYN carries, timestamps on)
CASES = {
    "syn_again": (syn_again, b"", False),
    "syn_before_the_next_byte": (syn_before_the_next_byte, b"", False),
    "bytes_before_the_syn": (bytes_before_the_syn, b"", False),
    # A listener without Fast Open ignores SYN data; the real bytes differ.
    "syn_data_the_listener_ignores": (plain, JUNK, False),
    "md5_reset": (md5_reset, b"", False),
    "stale_timestamp": (stale_timestamp, b"", True),
    "bad_checksum": (bad_checksum, b"", False),
    "no_ack": (no_ack, b"", False),
    "acknowledges_unsent": (acknowledges_unsent, b"", False),
}


@nstest.require_environment
class InsertionTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.w = Worker(self.topo, "1", "--stream")
        self.si, _, self.so, _ = self.w.queue_line()
        for ipv6 in (False, True):
            nstest.run("ip6tables" if ipv6 else "iptables", "-w", "-A", "OUTPUT", "-p", "tcp",
                       "--tcp-flags", "RST", "RST", "-j", "DROP", ns=self.topo.c)
        self.rule = token("i0", rb"FLAG\{")
        self.w.send_rules(self.rule)
        self.link = Link(self.topo)
        self.addCleanup(self.link.close)
        self.port = 42000

    def read(self, attack, family, syn_data, timestamps):
        self.port += 1
        c = Client(self, family, self.port, syn_data, timestamps)
        attack(c)
        return b"".join(read_stream(c.conn, 2 + len(TAIL), 0.5))

    def test_what_linux_discards_never_reaches_the_reader(self):
        families = (socket.AF_INET, socket.AF_INET6)
        # Without the worker: Linux itself delivers the word.
        for name, (attack, syn_data, timestamps) in CASES.items():
            for family in families:
                with self.subTest(name, family=family.name, worker=False):
                    self.assertIn(WORD, self.read(attack, family, syn_data, timestamps))
        for ipv6 in (False, True):
            self.topo.steer("INPUT", self.si, self.si, "-p", "tcp", "--dport", str(TCP_PORT),
                            ipv6=ipv6)
            self.topo.steer("OUTPUT", self.so, self.so, "-p", "tcp", "--sport", str(TCP_PORT),
                            ipv6=ipv6)
        for name, (attack, syn_data, timestamps) in CASES.items():
            for family in families:
                with self.subTest(name, family=family.name, worker=True):
                    got = self.read(attack, family, syn_data, timestamps)
                    self.assertNotIn(WORD, got)
                    self.assertTrue(got.startswith(b"FL"), got)


def mptcp_counters(ns):
    """The server namespace's MPTCP counters, by name."""
    lines = [ln.split() for ln in nstest.run("cat", "/proc/net/netstat", ns=ns).stdout.splitlines()
             if ln.startswith("MPTcpExt:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


@nstest.require_environment
class MptcpTest(unittest.TestCase):
    """Plain MPTCP sockets with a second client address announced as a
    subflow endpoint: without the worker the connection is MPTCP with a
    joined subflow and FL + AG{...} arrives; through the worker both ends
    fall back to plain TCP (no MP_CAPABLE SYN reaches the server, no subflow
    joins) and the word never arrives."""

    def setUp(self):
        if not hasattr(socket, "IPPROTO_MPTCP"):
            self.skipTest("no MPTCP in this Python")
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        for ns in (self.topo.c, self.topo.s):
            if nstest.run("sysctl", "-w", "net.mptcp.enabled=1", ns=ns, check=False).returncode:
                self.skipTest("no MPTCP in this kernel")
            nstest.run("ip", "mptcp", "limits", "set", "subflows", "2", "add_addr_accepted", "2",
                       ns=ns)
        nstest.run("ip", "addr", "add", "198.18.0.3/24", "dev", "veth0", ns=self.topo.c)
        nstest.run("ip", "mptcp", "endpoint", "add", "198.18.0.3", "dev", "veth0", "subflow",
                   ns=self.topo.c)
        self.w = Worker(self.topo, "1", "--stream")
        self.si, _, self.so, _ = self.w.queue_line()
        self.w.send_rules(token("i0", rb"FLAG\{"))
        self.port = 43000

    def exchange(self):
        self.port += 1
        srv = in_ns_socket(self.topo.s)
        self.addCleanup(srv.close)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((ADDR4["s"], self.port))
        srv.listen(1)
        srv.settimeout(2)
        cli = in_ns_socket(self.topo.c)
        self.addCleanup(cli.close)
        cli.settimeout(2)
        cli.connect((ADDR4["s"], self.port))
        conn = srv.accept()[0]
        self.addCleanup(conn.close)
        cli.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep(0.3)  # let the second subflow join
        cli.sendall(b"FL")
        time.sleep(0.1)
        cli.sendall(TAIL)
        return b"".join(read_stream(conn, 2 + len(TAIL), 0.8))

    def test_mptcp_falls_back_to_one_judged_flow(self):
        before = mptcp_counters(self.topo.s)
        self.assertIn(WORD, self.exchange())
        after = mptcp_counters(self.topo.s)
        self.assertGreater(after["MPCapableSYNRX"], before["MPCapableSYNRX"])
        self.assertGreater(after["MPJoinSynRx"], before["MPJoinSynRx"])
        self.topo.steer("INPUT", self.si, self.si, "-p", "tcp")
        self.topo.steer("OUTPUT", self.so, self.so, "-p", "tcp")
        got = self.exchange()
        self.assertNotIn(WORD, got)
        self.assertTrue(got.startswith(b"FL"), got)
        final = mptcp_counters(self.topo.s)
        self.assertEqual(final["MPCapableSYNRX"], after["MPCapableSYNRX"])
        self.assertEqual(final["MPJoinSynRx"], after["MPJoinSynRx"])


def in_ns_socket(ns):
    return nstest.in_netns(ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM,
                                                     socket.IPPROTO_MPTCP))


if __name__ == "__main__":
    unittest.main(verbosity=2)
