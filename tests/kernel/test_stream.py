"""Stream mode on the real kernel: a pattern written in pieces (TCP_NODELAY,
full-sized segments that straddle it, segments sent out of order or
overlapping with other bytes by a hand-written client) never reaches the
reading application whole, for IPv4 and IPv6 and in both directions; a bulk
transfer arrives whole; memory stays flat under a flood of new flows; an
unknown option is refused."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Worker, checksum, pseudo_header, read_to_eof, token

SECRET = b"FLAG{stream-secret}"
# A regex rule (PCRE2) and a literal one (the worker's own search).
REGEX = r"FLAG\{[a-z-]+\}"
LITERAL = "s3cr3t-t0ken-77"
PORT = 8080
FLOOD_PACKETS = 3 * 4096 * 2  # three times the flows of a queue's table, twice
RSS_BOUND_KIB = 2048


class StreamCase(unittest.TestCase):
    args = ("1", "--stream")

    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.w = Worker(self.topo, *self.args)
        self.si, _, self.so, _ = self.w.queue_line()
        for ipv6 in (False, True):
            self.topo.steer("INPUT", self.si, self.si, "-p", "tcp", "--dport", str(PORT), ipv6=ipv6)
            self.topo.steer("OUTPUT", self.so, self.so, "-p", "tcp", "--sport", str(PORT),
                            ipv6=ipv6)

    def connect(self, family, mss=None):
        cli, conn = self.topo.tcp_pair(PORT, family, nodelay=True, mss=mss)
        self.addCleanup(cli.close)
        self.addCleanup(conn.close)
        return cli, conn

    def ends(self, family, direction, mss=None):
        cli, conn = self.connect(family, mss)
        return (cli, conn) if direction == "in" else (conn, cli)

    def write_in_pieces(self, sender, receiver, pieces):
        """Writes each piece once the receiver has read all before it; returns
        what the receiver read before the stream ended, and whether it ended."""
        got = b""
        for piece in pieces[:-1]:
            sender.sendall(piece)
            receiver.settimeout(5)
            want = len(got) + len(piece)
            while len(got) < want:
                chunk = receiver.recv(65536)
                if not chunk:
                    return got, True
                got += chunk
        sender.sendall(pieces[-1])
        rest, ended = read_to_eof(receiver, timeout=5)
        return got + rest, ended

    def expect_blocked(self, rule):
        want = f"BLOCKED {rule}\n"
        self.assertIsNotNone(self.w.wait_for(self.w.stdout_lines, lambda l: l == want, 5)[0])


@nstest.require_environment
class StreamTest(StreamCase):
    def test_pieces_never_reach_the_reader_whole(self):
        splits = ([b"GET /?k=FL", b"AG{stream-secret} HTTP/1.0\r\n"],
                  [b"F", b"LAG{str", b"eam-secret}"],
                  [b"xx FLAG{stream-secre", b"t} yy"])
        for family in (socket.AF_INET, socket.AF_INET6):
            for direction in ("in", "out"):
                rule = token("i0" if direction == "in" else "o0", REGEX)
                self.w.send_rules(rule)
                for pieces in splits:
                    with self.subTest(family=family.name, direction=direction, pieces=pieces):
                        sender, receiver = self.ends(family, direction)
                        got, ended = self.write_in_pieces(sender, receiver, pieces)
                        self.assertNotIn(SECRET, got)
                        self.assertTrue(ended, "the stream did not end at the blocked segment")
                        self.assertEqual(got, b"".join(pieces[:-1]))
                        self.expect_blocked(rule)

    def test_body_straddling_segments(self):
        # A file served in full-sized segments (with timestamps on this link
        # 1448 payload bytes over IPv4, 1428 over IPv6): the literal sits
        # across the first boundary.
        rule = token("o0", LITERAL)
        self.w.send_rules(rule)
        # One segment per packet: offload would otherwise queue the body whole.
        nstest.run("ip", "link", "set", "veth1", "gso_max_segs", "1", ns=self.topo.s)
        for family, boundary in ((socket.AF_INET, 1448), (socket.AF_INET6, 1428)):
            for offset in (boundary - 12, boundary - 8, boundary - 4):
                with self.subTest(family=family.name, offset=offset):
                    cli, conn = self.connect(family)
                    body = bytearray(b"." * 4000)
                    body[offset:offset + len(LITERAL)] = LITERAL.encode()
                    conn.sendall(bytes(body))
                    conn.shutdown(socket.SHUT_WR)
                    got, _ = read_to_eof(cli, timeout=5)
                    self.assertNotIn(LITERAL.encode(), got)
                    self.expect_blocked(rule)

    def test_clean_stream_passes_whole(self):
        self.w.send_rules(token("i0", REGEX) + " " + token("o0", LITERAL))
        cli, conn = self.connect(socket.AF_INET, mss=536)
        data = bytes(range(256)) * 64
        cli.sendall(data)
        cli.shutdown(socket.SHUT_WR)
        got, ended = read_to_eof(conn, timeout=10)
        self.assertTrue(ended)
        self.assertEqual(got, data)
        self.assertEqual(self.w.blocked(), [])

    def test_bulk_transfer_arrives_whole(self):
        # Segments a full kernel queue drops come back as retransmissions,
        # and what follows them arrives ahead of the hole: all of it must
        # still reach the reader, in order.
        self.w.send_rules(token("i0", REGEX) + " " + token("o0", REGEX))
        data = bytes(range(251)) * (4 << 12)  # about 4 MiB, pattern-free
        for direction in ("in", "out"):
            with self.subTest(direction=direction):
                sender, receiver = self.ends(socket.AF_INET, direction)
                t = threading.Thread(target=lambda: (sender.sendall(data),
                                                     sender.shutdown(socket.SHUT_WR)))
                t.start()
                got, ended = read_to_eof(receiver, timeout=30)
                t.join(timeout=30)
                self.assertTrue(ended)
                self.assertEqual(got, data)
        self.assertEqual(self.w.blocked(), [])

    def test_memory_flat_under_a_flood_of_new_flows(self):
        rule = token("i0", REGEX)
        self.w.send_rules(rule)
        pid = self.w.p.pid
        raw = nstest.in_netns(self.topo.c, lambda: socket.socket(
            socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW))
        self.addCleanup(raw.close)
        src = socket.inet_aton(ADDR4["c"])
        dst = socket.inet_aton(ADDR4["s"])
        payload = b"FLAG{stream-se"

        def flood(first_port):
            # Each segment opens a flow of its own (source port), carrying the
            # first part of the pattern; the kernel answers them with resets.
            for k in range(FLOOD_PACKETS // 2):
                port = 1024 + (first_port + k) % 60000
                tcp = struct.pack("!HHIIBBHHH", port, PORT, 1000 + k, 0, 5 << 4, 0x18, 65535, 0, 0)
                ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), k & 0xffff,
                                 0x4000, 64, socket.IPPROTO_TCP, 0, src, dst)
                raw.sendto(ip + tcp + payload, (ADDR4["s"], 0))
                if k % 64 == 0:
                    time.sleep(0.001)  # let the queue thread keep up; a full queue drops the rest
            time.sleep(0.5)
            return nstest.rss_kib(pid)

        first = flood(0)
        second = flood(FLOOD_PACKETS // 2)
        if not nstest_sanitized():
            self.assertLess(second - first, RSS_BOUND_KIB, f"RSS {first} -> {second} KiB")
        # Still judging streams afterwards.
        sender, receiver = self.ends(socket.AF_INET, "in")
        got, ended = self.write_in_pieces(sender, receiver, [b"FLAG{stre", b"am-secret}"])
        self.assertNotIn(SECRET, got)
        self.assertTrue(ended)

    def test_unknown_option_is_refused(self):
        for args in (("1", "--per-packet"), ("1", "--stream", "x")):
            with self.subTest(args=args):
                w = Worker(self.topo, *args)
                self.assertEqual(w.wait_exit(timeout=30), 1)
                self.assertEqual(w.stdout_lines, [])
                self.assertEqual(len(w.stderr_lines), 1)
                self.assertIn(f'[main] Invalid argument: "{args[-1]}": unknown option',
                              w.stderr_lines[0])


class QueuePairTest(StreamCase):
    """Four queue pairs, each flow steered by its client port: straight (both
    directions on pair k, as the symmetric steerings do) or crossed (the
    replies on pair k+1, as --queue-cpu-fanout may do). A word split over two
    segments is blocked on every pair, in both directions."""

    args = ("4", "--stream")
    CLIENT_PORT = 41000

    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.w = Worker(self.topo, *self.args)
        self.si, _, self.so, _ = self.w.queue_line()
        for k in range(4):
            for crossed in (False, True):
                ports = f"{self.client_port(k, crossed, 'in')}:{self.client_port(k, crossed, 'out')}"
                out = self.so + ((k + 1) % 4 if crossed else k)
                self.topo.steer("INPUT", self.si + k, self.si + k, "-p", "tcp", "--dport",
                                str(PORT), "--sport", ports)
                self.topo.steer("OUTPUT", out, out, "-p", "tcp", "--sport", str(PORT), "--dport",
                                ports)

    def client_port(self, k, crossed, direction):
        return self.CLIENT_PORT + 10 * k + (5 if crossed else 0) + (1 if direction == "out" else 0)

    def pair_connect(self, port):
        srv = self.topo.socket("s", socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((ADDR4["s"], PORT))
        srv.listen(1)
        cli = self.topo.socket("c", socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(cli.close)
        cli.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # No lingering retransmission of a blocked segment: a reset ends it.
        cli.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        cli.bind((ADDR4["c"], port))
        cli.settimeout(5)
        cli.connect((ADDR4["s"], PORT))
        conn, _ = srv.accept()
        self.addCleanup(conn.close)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        srv.close()
        return cli, conn

    def test_split_word_blocked_on_every_pair(self):
        rules = {"in": token("i0", REGEX), "out": token("o0", REGEX)}
        self.w.send_rules(" ".join(rules.values()))
        pieces = [b"xx FLAG{stream-secre", b"t} yy"]
        for k in range(4):
            for crossed in (False, True):
                for direction in ("in", "out"):
                    with self.subTest(pair=k, crossed=crossed, direction=direction):
                        cli, conn = self.pair_connect(self.client_port(k, crossed, direction))
                        sender, receiver = (cli, conn) if direction == "in" else (conn, cli)
                        start = len(self.w.stdout_lines)
                        got, ended = self.write_in_pieces(sender, receiver, pieces)
                        self.assertEqual(got, pieces[0])
                        self.assertTrue(ended, "the stream did not end at the blocked segment")
                        want = f"BLOCKED {rules[direction]}\n"
                        self.assertIsNotNone(self.w.wait_for(self.w.stdout_lines,
                                                             lambda l: l == want, 5, start)[0])
        # Every queue of both ranges took part.
        stats = self.w.stats(list(range(self.si, self.si + 4)) + list(range(self.so, self.so + 4)))
        self.assertTrue(all(c["received"] > 0 for c in stats.values()), stats)


class RawPeer:
    """A TCP client written by hand over a raw socket in the client namespace,
    so that segments can be sent out of order or overlapping with other bytes.
    The client kernel's resets for this connection are dropped by a rule of
    the test."""

    def __init__(self, topo, port):
        self.src, self.dst = ADDR4["c"], ADDR4["s"]
        self.sport, self.dport = port, PORT
        self.sock = nstest.in_netns(topo.c, lambda: socket.socket(
            socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP))
        self.sock.settimeout(5)
        self.isn = 1000
        self.ack = 0

    def close(self):
        self.sock.close()

    def segment(self, seq, flags, payload=b""):
        tcp = struct.pack("!HHIIBBHHH", self.sport, self.dport, seq & 0xffffffff, self.ack,
                          5 << 4, flags, 65535, 0, 0)
        pseudo = pseudo_header(socket.AF_INET, self.src, self.dst, socket.IPPROTO_TCP,
                               len(tcp) + len(payload))
        csum = checksum(pseudo + tcp + payload)
        tcp = tcp[:16] + struct.pack("!H", csum) + tcp[18:]
        self.sock.sendto(tcp + payload, (self.dst, 0))

    def connect(self):
        self.segment(self.isn, 0x02)
        while True:
            pkt = self.sock.recv(65535)
            ihl = (pkt[0] & 0x0f) * 4
            sport, dport, seq = struct.unpack_from("!HHI", pkt, ihl)
            if sport == self.dport and dport == self.sport and pkt[ihl + 13] & 0x12 == 0x12:
                self.ack = (seq + 1) & 0xffffffff
                break
        self.segment(self.isn + 1, 0x10)

    def send_at(self, offset, payload):
        """Data at `offset` bytes into the stream."""
        self.segment(self.isn + 1 + offset, 0x18, payload)
        time.sleep(0.05)


@nstest.require_environment
class OrderTest(StreamCase):
    """Out-of-order and overlapping segments on a real connection: what the
    server application reads never holds the pattern."""

    def test_reordered_and_overlapping_segments(self):
        nstest.run("iptables", "-w", "-A", "OUTPUT", "-p", "tcp", "--tcp-flags", "RST", "RST",
                   "-j", "DROP", ns=self.topo.c)
        rule = token("i0", REGEX)
        self.w.send_rules(rule)
        cases = {
            "later_piece_first": ([(2, b"AG{stream-secret}"), (0, b"FL")], b"", True),
            "hole_filled_last": ([(0, b"FLA"), (4, b"{stream-secret}"), (3, b"G")], b"FLA", True),
            # The server has acknowledged xx, so it drops AG as old and
            # reads the rest after xx.
            "overlap_with_other_bytes": ([(0, b"FLxx"), (2, b"AG{stream-secret}")],
                                         b"FLxx{stream-secret}", False),
            "early_copy_disagrees": ([(0, b"F"), (2, b"xx{stream-secret}"),
                                      (2, b"AG{stream-secret}"), (1, b"L")],
                                     b"FLxx{stream-secret}", False),
        }
        srv = self.topo.socket("s", socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(srv.close)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((ADDR4["s"], PORT))
        srv.listen(8)
        srv.settimeout(5)
        for k, (name, (pieces, want, ends)) in enumerate(cases.items()):
            with self.subTest(name):
                peer = RawPeer(self.topo, 41000 + k)
                self.addCleanup(peer.close)
                peer.connect()
                conn, _ = srv.accept()
                self.addCleanup(conn.close)
                for offset, payload in pieces:
                    peer.send_at(offset, payload)
                got, ended = read_to_eof(conn, timeout=1)
                self.assertNotIn(SECRET, got)
                self.assertEqual(got, want)
                self.assertEqual(ended, ends)
        self.assertTrue(self.w.blocked())


@nstest.require_environment
class PerPacketTest(StreamCase):
    """Without the option a split pattern is judged per packet, as before."""
    args = ("1",)

    def test_pieces_are_judged_apart(self):
        self.w.send_rules(token("i0", REGEX))
        sender, receiver = self.ends(socket.AF_INET, "in")
        got, _ = self.write_in_pieces(sender, receiver, [b"FL", b"AG{stream-secret}"])
        self.assertEqual(got, SECRET)
        self.assertEqual(self.w.blocked(), [])


def nstest_sanitized():
    """Sanitizer allocators hold memory back; the memory bound is the plain
    build's."""
    if os.environ.get("NFQ_SANITIZER"):
        return True
    with open(nstest.WORKER, "rb") as f:
        image = f.read()
    return b"__tsan_init" in image or b"__asan_init" in image


if __name__ == "__main__":
    nstest.main()
