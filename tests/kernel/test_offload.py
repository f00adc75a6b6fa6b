"""Offload super-packets through the worker, on the real kernel, with TSO, GSO
and GRO on the veths: the queues get whole super-packets (up to 64 KiB, more
with IPv6 BIG TCP), judge them whole, and let nothing unjudged through.

- Bulk TCP both ways, IPv4 and IPv6, arrives byte for byte.
- A blocked TCP stream ends cleanly: the receiver reads a prefix of what was
  sent, without the forbidden bytes, then the end of the stream.
- IPv6 BIG TCP (packets longer than the queue's copy): the forbidden bytes
  never reach the receiving application.
- One UDP_SEGMENT send is judged as one payload: a forbidden datagram blocks
  the whole send, a clean one arrives datagram by datagram."""

import hashlib
import os
import socket
import threading
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Worker, read_to_eof, run, token

SOL_UDP = 17
UDP_SEGMENT = 103
BIG_TCP_BYTES = 185_000
PORT = 8080
UDP_PORT = 5300


def offloads_on(topo):
    for ns, dev in ((topo.c, "veth0"), (topo.s, "veth1")):
        run("ethtool", "-K", dev, "tso", "on", "gso", "on", "gro", "on", ns=ns)


def stream_bytes(n, seed):
    """n bytes of printable filler that never holds the forbidden word."""
    block = hashlib.sha256(seed).hexdigest().encode() * 64
    return (block * (n // len(block) + 1))[:n]


@nstest.require_environment
class OffloadTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        offloads_on(self.topo)
        self.w = Worker(self.topo)
        self.si, _, self.so, _ = self.w.queue_line()
        for ipv6 in (False, True):
            self.topo.steer("INPUT", self.si, self.si, "-p", "tcp", "--dport", str(PORT), ipv6=ipv6)
            self.topo.steer("OUTPUT", self.so, self.so, "-p", "tcp", "--sport", str(PORT), ipv6=ipv6)
            self.topo.steer("INPUT", self.si, self.si, "-p", "udp", "--dport", str(UDP_PORT), ipv6=ipv6)
            self.topo.steer("OUTPUT", self.so, self.so, "-p", "udp", "--dport", str(UDP_PORT),
                            ipv6=ipv6)

    def connect(self, family):
        cli, conn = self.topo.tcp_pair(PORT, family, timeout=10)
        self.addCleanup(cli.close)
        self.addCleanup(conn.close)
        return cli, conn

    def transfer(self, family, direction, data, timeout=30):
        """Sends `data` in one go and closes; returns what the receiver read
        and whether the stream ended within the timeout."""
        cli, conn = self.connect(family)
        sender, receiver = (cli, conn) if direction == "in" else (conn, cli)
        sender.settimeout(timeout)

        def send():
            try:
                sender.sendall(data)
                sender.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # a stream cut at a blocked segment may refuse the rest

        t = threading.Thread(target=send, daemon=True)
        t.start()
        got, ended = read_to_eof(receiver, timeout)
        t.join(timeout=5)
        return got, ended

    def test_bulk_arrives_byte_for_byte(self):
        self.w.send_rules(token("i0", "forbidden") + " " + token("o0", "forbidden"))
        data = stream_bytes(16 << 20, b"bulk")
        for family in (socket.AF_INET, socket.AF_INET6):
            for direction in ("in", "out"):
                with self.subTest(family=family, direction=direction):
                    got, ended = self.transfer(family, direction, data)
                    self.assertTrue(ended)
                    self.assertEqual(len(got), len(data))
                    self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(data).digest())
        self.assertEqual(self.w.blocked(), [])

    def test_blocked_stream_ends_before_the_forbidden_bytes(self):
        self.w.send_rules(token("i0", "forbidden") + " " + token("o0", "forbidden"))
        head = stream_bytes(3 << 20, b"head")
        data = head + b"forbidden" + stream_bytes(1 << 20, b"tail")
        for family in (socket.AF_INET, socket.AF_INET6):
            for direction in ("in", "out"):
                with self.subTest(family=family, direction=direction):
                    got, ended = self.transfer(family, direction, data, timeout=20)
                    self.assertTrue(ended, f"no end of stream after {len(got)} bytes")
                    self.assertLessEqual(len(got), len(head))
                    self.assertEqual(got, data[:len(got)])
        self.assertTrue(self.w.blocked())

    def test_big_tcp_never_passes_the_forbidden_bytes(self):
        for ns, dev in ((self.topo.c, "veth0"), (self.topo.s, "veth1")):
            r = run("ip", "link", "set", dev, "gso_max_size", str(BIG_TCP_BYTES),
                    "gro_max_size", str(BIG_TCP_BYTES), ns=ns, check=False)
            if r.returncode != 0:
                reason = f"cannot raise gso_max_size/gro_max_size: {r.stderr.strip()}"
                if os.environ.get("CI") == "true":
                    self.fail(reason)
                self.skipTest(reason)
        self.w.send_rules(token("i0", "forbidden") + " " + token("o0", "forbidden"))
        # The forbidden word at several depths inside packets of up to 180 KiB,
        # where the queue's copy (64 KiB) may end before it.
        for offset in (70_000, 150_000, 1 << 20):
            data = stream_bytes(offset, b"big") + b"forbidden" + stream_bytes(1 << 20, b"after")
            for direction in ("in", "out"):
                with self.subTest(offset=offset, direction=direction):
                    got, _ = self.transfer(socket.AF_INET6, direction, data, timeout=10)
                    self.assertNotIn(b"forbidden", got)
                    self.assertEqual(got, data[:len(got)])

    def udp_pair(self, family, direction):
        addrs = ADDR4 if family == socket.AF_INET else ADDR6
        dst_side = "s" if direction == "in" else "c"
        rx = self.topo.socket(dst_side, family)
        tx = self.topo.socket("c" if dst_side == "s" else "s", family)
        self.addCleanup(rx.close)
        self.addCleanup(tx.close)
        rx.bind((addrs[dst_side], UDP_PORT))
        rx.settimeout(0.5)
        tx.setsockopt(SOL_UDP, UDP_SEGMENT, 1000)
        return tx, rx, (addrs[dst_side], UDP_PORT)

    def test_udp_segment_send_is_judged_whole(self):
        self.w.send_rules(token("i0", "forbidden") + " " + token("o0", "forbidden"))
        for family in (socket.AF_INET, socket.AF_INET6):
            for direction in ("in", "out"):
                with self.subTest(family=family, direction=direction):
                    tx, rx, dst = self.udp_pair(family, direction)
                    datagrams = [stream_bytes(1000, b"dgram %d" % i) for i in range(8)]
                    bad = list(datagrams)
                    bad[5] = bad[5][:500] + b"forbidden" + bad[5][509:]
                    start = len(self.w.stdout_lines)
                    tx.sendto(b"".join(bad), dst)
                    got = self.drain(rx)
                    self.assertEqual(got, [])
                    self.assertIsNotNone(self.w.wait_for(
                        self.w.stdout_lines, lambda l: l.startswith("BLOCKED "), 5, start)[0])
                    # A clean send arrives datagram by datagram (retried: the
                    # handler may have been away past the bound on a busy host).
                    for _ in range(3):
                        tx.sendto(b"".join(datagrams), dst)
                        got = self.drain(rx)
                        if got:
                            break
                    self.assertEqual(got, datagrams)

    def drain(self, rx):
        got = []
        try:
            while True:
                got.append(rx.recv(65535))
        except socket.timeout:
            return got


if __name__ == "__main__":
    nstest.main()
