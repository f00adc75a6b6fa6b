"""A blocked TCP segment on a real connection: the receiver gets exactly the
bytes before it and then the end of the stream, for IPv4 and IPv6 and in
both directions."""

import socket
import struct
import unittest

import nstest
from nstest import Topology, Worker, read_to_eof, token


def total_retrans(sock):
    """tcpi_total_retrans of struct tcp_info (linux/tcp.h)."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("I", info, 100)[0]


@nstest.require_environment
class RebuildTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.w = Worker(self.topo)
        self.si, _, self.so, _ = self.w.queue_line()
        for ipv6 in (False, True):
            self.topo.steer("INPUT", self.si, self.si, "-p", "tcp", "--dport", "8080", ipv6=ipv6)
            self.topo.steer("OUTPUT", self.so, self.so, "-p", "tcp", "--sport", "8080", ipv6=ipv6)

    def connect(self, family):
        cli, conn = self.topo.tcp_pair(8080, family, nodelay=True)
        self.addCleanup(cli.close)
        self.addCleanup(conn.close)
        return cli, conn

    def send_in_steps(self, sender, receiver, allowed, forbidden):
        """Sends `allowed`, waits until it has arrived, then `forbidden`;
        returns what the receiver read before the stream ended."""
        # A segment the kernel queue drops when full is simply retransmitted by TCP.
        sender.sendall(allowed)
        receiver.settimeout(5)
        got = b""
        while len(got) < len(allowed):
            chunk = receiver.recv(65536)
            self.assertTrue(chunk, "stream ended early")
            got += chunk
        self.assertEqual(got, allowed)
        retrans_before = total_retrans(sender)
        sender.sendall(forbidden)
        rest, ended = read_to_eof(receiver, timeout=5)
        self.assertTrue(ended, "the stream did not end at the blocked segment")
        # The FIN took the blocked segment's own place: nothing had to be
        # retransmitted (and waited for) before the receiver saw the end.
        self.assertEqual(total_retrans(sender), retrans_before)
        return got + rest

    def check_stream_ends(self, family, direction):
        rule = token("i0" if direction == "in" else "o0", "forbidden")
        self.w.send_rules(rule)
        cli, conn = self.connect(family)
        sender, receiver = (cli, conn) if direction == "in" else (conn, cli)
        received = self.send_in_steps(sender, receiver, b"allowed bytes ", b"then forbidden ones")
        self.assertEqual(received, b"allowed bytes ")
        want = f"BLOCKED {rule}\n"
        self.assertIsNotNone(self.w.wait_for(self.w.stdout_lines, lambda l: l == want, 5)[0])

    def test_incoming_ipv4(self):
        self.check_stream_ends(socket.AF_INET, "in")

    def test_incoming_ipv6(self):
        self.check_stream_ends(socket.AF_INET6, "in")

    def test_outgoing_ipv4(self):
        self.check_stream_ends(socket.AF_INET, "out")

    def test_outgoing_ipv6(self):
        self.check_stream_ends(socket.AF_INET6, "out")


if __name__ == "__main__":
    nstest.main()
