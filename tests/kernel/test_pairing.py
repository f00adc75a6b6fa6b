"""With --queue-balance over N incoming and N outgoing queues, the kernel
hashes both addresses in an order that does not depend on the direction, with
one seed for every rule of the target: each flow's incoming segments land on
one incoming queue i, and its outgoing segments on outgoing queue i, N+i of
the worker's 2N. Proved here for 12 TCP flows over IPv4 and 12 over IPv6,
each from a client address of its own, counted per queue from the worker's
statistics. Traffic: 24 connections of a few segments each."""

import socket
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Worker, read_to_eof, run

N = 4
FLOWS = 12
PORT = 5400


def client_addresses(family):
    if family == socket.AF_INET:
        return [f"198.18.0.{10 + j}" for j in range(FLOWS)]
    return [f"2001:db8::{0x10 + j:x}" for j in range(FLOWS)]


@nstest.require_environment
class PairingTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        for family in (socket.AF_INET, socket.AF_INET6):
            for a in client_addresses(family):
                if family == socket.AF_INET:
                    run("ip", "addr", "add", a + "/24", "dev", "veth0", ns=self.topo.c)
                else:
                    run("ip", "-6", "addr", "add", a + "/64", "dev", "veth0", "nodad",
                        ns=self.topo.c)
        self.w = Worker(self.topo, N)
        si, ei, so, eo = self.w.queue_line()
        self.incoming = list(range(si, ei + 1))
        self.outgoing = list(range(so, eo + 1))
        # Only the test's connections, so that every count belongs to a flow.
        for ipv6 in (False, True):
            self.topo.steer("INPUT", si, ei, "-i", "veth1", "-p", "tcp", "--dport", str(PORT),
                            ipv6=ipv6)
            self.topo.steer("OUTPUT", so, eo, "-o", "veth1", "-p", "tcp", "--sport", str(PORT),
                            ipv6=ipv6)
        self.w.send_rules("")

    def received(self):
        """Queue number -> packets it received, once the counts stand still
        (a delayed ACK may still be on its way)."""
        queues = self.incoming + self.outgoing
        last = None
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            now = {q: c["received"] for q, c in self.w.stats(queues).items()}
            if now == last:
                return now
            last = now
            time.sleep(0.25)
        raise AssertionError("the queues' counts did not settle")

    def flow(self, family, src, server):
        """One connection from `src`: request, reply, both directions closed."""
        dst = ADDR4["s"] if family == socket.AF_INET else ADDR6["s"]
        with self.topo.socket("c", family, socket.SOCK_STREAM) as c:
            c.settimeout(5)
            c.bind((src, 0))
            c.connect((dst, PORT))
            conn, _ = server.accept()
            with conn:
                c.sendall(b"request from " + src.encode() + b" " * 3000)
                c.shutdown(socket.SHUT_WR)
                data, ended = read_to_eof(conn, 5)
                self.assertTrue(ended)
                self.assertTrue(data.startswith(b"request from " + src.encode()))
                conn.sendall(b"reply " * 500)
            reply, ended = read_to_eof(c, 5)
            self.assertTrue(ended)
            self.assertEqual(reply, b"reply " * 500)

    def test_each_flow_lands_on_one_queue_pair(self):
        used = set()
        for family in (socket.AF_INET, socket.AF_INET6):
            dst = ADDR4["s"] if family == socket.AF_INET else ADDR6["s"]
            with self.topo.socket("s", family, socket.SOCK_STREAM) as server:
                server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                server.bind((dst, PORT))
                server.listen(4)
                server.settimeout(5)
                for src in client_addresses(family):
                    with self.subTest(src=src):
                        before = self.received()
                        self.flow(family, src, server)
                        after = self.received()
                        grew = [q for q in after if after[q] != before[q]]
                        ins = [self.incoming.index(q) for q in grew if q in self.incoming]
                        outs = [self.outgoing.index(q) for q in grew if q in self.outgoing]
                        # Handshake, request, FIN and ACKs: several segments
                        # each way, all on one queue of each range.
                        self.assertEqual(len(ins), 1, (before, after))
                        self.assertEqual(len(outs), 1, (before, after))
                        self.assertEqual(ins, outs, (before, after))
                        q_in = self.incoming[ins[0]]
                        q_out = self.outgoing[outs[0]]
                        self.assertGreaterEqual(after[q_in] - before[q_in], 4)
                        self.assertGreaterEqual(after[q_out] - before[q_out], 4)
                        used.add(ins[0])
        # 24 flows over 4 pairs: they spread (all on one pair by chance:
        # about 1 in 4^23).
        self.assertGreater(len(used), 1)
        self.assertIsNone(self.w.p.poll())


if __name__ == "__main__":
    nstest.main()
