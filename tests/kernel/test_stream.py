"""Stream mode on the real kernel: a pattern written in pieces (TCP_NODELAY,
a small MSS, a body that straddles segments) never reaches the reading
application whole, for IPv4 and IPv6 and in both directions; memory stays
flat under a flood of new flows; an unknown option is refused."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Worker

SECRET = b"FLAG{stream-secret}"
# A regex rule (PCRE2) and a literal one (the worker's own search).
REGEX = r"FLAG\{[a-z-]+\}"
LITERAL = "s3cr3t-t0ken-77"
PORT = 8080
FLOOD_PACKETS = 3 * 4096 * 2  # three times the flows of a queue's table, twice
RSS_BOUND_KIB = 2048


def token(prefix, pattern):
    return prefix + pattern.encode().hex()


def read_to_eof(conn, timeout):
    """Everything `conn` delivers until the end of the stream, and whether it
    ended (rather than timed out)."""
    conn.settimeout(timeout)
    data = b""
    try:
        while chunk := conn.recv(65536):
            data += chunk
        return data, True
    except (socket.timeout, ConnectionResetError):
        return data, False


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
        addr = (ADDR4 if family == socket.AF_INET else ADDR6)["s"]
        srv = self.topo.socket("s", family, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if mss:
            srv.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
        srv.bind((addr, PORT))
        srv.listen(1)
        cli = self.topo.socket("c", family, socket.SOCK_STREAM)
        cli.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if mss:
            cli.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
        cli.settimeout(5)
        cli.connect((addr, PORT))
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        srv.close()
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
        # Segments dropped at a busy hand-off come back as retransmissions,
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
                    time.sleep(0.001)  # let the handler keep up; the hand-off drops the rest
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
