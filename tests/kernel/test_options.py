"""The worker's reporting options on the real kernel.

- --monitor: a datagram and a TCP stream that rules block reach their
  receivers unchanged, and are still reported (BLOCKED) and counted as
  blocked; per packet and in stream mode, where the flow goes on being judged
  after a reported block. The worker says at start that it monitors.
- --report-flow: each BLOCKED line names the packet's direction, queue,
  protocol, addresses and ports."""


import socket
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Udp, Worker, token

BLOCK = token("i0", "forbidden")
MONITORING = "[main] Monitor mode: every packet is judged, reported and counted as usual"


@nstest.require_environment
class OptionsTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)

    def start(self, *options, rules=BLOCK):
        w = Worker(self.topo, 1, *options)
        self.si, _, self.so, _ = w.queue_line()
        for ipv6 in (False, True):
            self.topo.steer("INPUT", self.si, self.si, "-p", "udp", "--dport", "5300", ipv6=ipv6)
            self.topo.steer("INPUT", self.si, self.si, "-p", "tcp", "--dport", "8080", ipv6=ipv6)
            self.topo.steer("OUTPUT", self.so, self.so, "-p", "tcp", "--sport", "8080",
                            ipv6=ipv6)
        self.assertEqual(sum(MONITORING in l for l in w.stderr_lines),
                         1 if "--monitor" in options else 0, w.stderr_lines)
        w.send_rules(rules)
        return w

    def tcp_pair(self, family=socket.AF_INET):
        cli, conn = self.topo.tcp_pair(8080, family, nodelay=True)
        self.addCleanup(cli.close)
        self.addCleanup(conn.close)
        return cli, conn

    def check_mode(self, blocked, *options):
        w = self.start("--monitor", *options)
        with Udp(self.topo, port=5300) as inbound:
            self.assertTrue(inbound.send_once(b"a forbidden datagram"))
            self.assertTrue(w.wait_for(w.stdout_lines, lambda l: l == f"BLOCKED {BLOCK}\n",
                                       2)[0] is not None)
        # A stream with forbidden bytes in one segment, then split across two
        # (caught in stream mode only), then 180 KB later split again: the
        # receiver reads every byte, the connection goes on, and in stream
        # mode the flow is still followed after the reported blocks.
        cli, conn = self.tcp_pair()
        pieces = [b"hello ", b"forbidden one ", b"between ", b"forb", b"idden two "] + \
            [b"more %d " % i * 100 for i in range(200)] + [b"forbi", b"dden three ", b"bye"]
        want = b"".join(pieces)
        got = b""
        conn.settimeout(5)
        for i, p in enumerate(pieces):
            cli.sendall(p)
            sent = b"".join(pieces[:i + 1])
            while len(got) < len(sent) and (chunk := conn.recv(4096)):
                got += chunk
        self.assertEqual(got, want)
        cli.shutdown(socket.SHUT_WR)
        self.assertEqual(conn.recv(100), b"", "the stream ends where the sender ended it")
        self.assertEqual(sum(l == f"BLOCKED {BLOCK}\n" for l in w.blocked()), blocked)
        c = w.stats([self.si])[self.si]
        self.assertEqual((c["blocked"], c["rebuilt"]), (blocked, 0), c)
        drops = sum(v for k, v in c.items() if k.startswith("dropped_"))
        self.assertEqual(c["received"], c["accepted"] + c["blocked"] + drops, c)
        return w

    def test_blocked_packets_pass_unchanged_and_are_reported(self):
        self.check_mode(2)  # the datagram and the one whole segment

    def test_stream_mode_follows_the_flow_past_a_reported_block(self):
        self.check_mode(4, "--stream")


    def test_report_flow_names_the_flow_of_each_blocked_packet(self):
        out_block = token("o0", "forbidden")
        w = self.start("--report-flow", rules=BLOCK + " " + out_block)
        with Udp(self.topo, port=5300) as inbound:
            self.assertFalse(inbound.send_once(b"a forbidden datagram"))
            sport = inbound.tx.getsockname()[1]
        # An outgoing IPv6 segment: the server's reply.
        cli, conn = self.tcp_pair(socket.AF_INET6)
        conn.sendall(b"forbidden reply")
        self.assertEqual(nstest.read_to_eof(cli, 5), (b"", True), "blocked as usual")
        cport = cli.getsockname()[1]
        want = [f"BLOCKED {BLOCK} dir=input queue={self.si} proto=udp src={ADDR4['c']} "
                f"dst={ADDR4['s']} sport={sport} dport=5300\n",
                f"BLOCKED {out_block} dir=output queue={self.so} proto=tcp src={ADDR6['s']} "
                f"dst={ADDR6['c']} sport=8080 dport={cport}\n"]
        self.assertTrue(w.wait_for(w.stdout_lines, lambda l: l == want[1], 2)[0] is not None,
                        w.blocked())
        got = w.blocked()
        self.assertEqual(got[0], want[0])
        # Retransmissions of the blocked segment are reported again, alike.
        self.assertEqual(set(got[1:]), {want[1]})


if __name__ == "__main__":
    nstest.main()
