"""Judging on the real kernel path: rule lines applied at run time, the
direction of each queue range, whitelists and blacklists, tokens that are
refused, and both queues of a balanced range."""

import socket
import unittest

import nstest
from nstest import Topology, Udp, Worker, token


@nstest.require_environment
class FilteringTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)

    def start(self, n=1):
        w = Worker(self.topo, n)
        self.si, self.ei, self.so, self.eo = w.queue_line()
        self.topo.steer("INPUT", self.si, self.ei, "-p", "udp", "--dport", "5300")
        self.topo.steer("INPUT", self.si, self.ei, "-p", "tcp", "--dport", "8080")
        self.topo.steer("OUTPUT", self.so, self.eo, "-p", "udp", "--dport", "5301")
        self.topo.steer("OUTPUT", self.so, self.eo, "-p", "tcp", "--sport", "8080")
        return w

    def test_blacklist_per_direction_and_replacement(self):
        w = self.start()
        with Udp(self.topo, port=5300) as inbound, Udp(self.topo, port=5301, dst_side="c") as outbound:
            # No rule line yet: everything passes.
            self.assertTrue(inbound.passes(b"xabcx"))
            self.assertTrue(outbound.passes(b"xabcx"))

            w.send_rules(token("i0", "abc"))
            self.assertTrue(inbound.blocked_by(w, b"xabcx", token("i0", "abc")))
            self.assertTrue(inbound.passes(b"xabx"))
            self.assertTrue(outbound.passes(b"xabcx"), "incoming rules never judge outgoing packets")

            # A new line replaces every rule of both directions.
            w.send_rules(token("o0", "abc"))
            self.assertTrue(inbound.passes(b"xabcx"))
            self.assertTrue(outbound.blocked_by(w, b"xabcx", token("o0", "abc")))

            # An empty line clears them all.
            w.send_rules("")
            self.assertTrue(inbound.passes(b"xabcx"))
            self.assertTrue(outbound.passes(b"xabcx"))

            # A rule whose match runs into its limit blocks in its own name,
            # and the queue counts it.
            nested = token("i0", "(a+)+b")
            w.send_rules(nested)
            self.assertTrue(inbound.blocked_by(w, b"a" * 40 + b"c ab", nested))
            self.assertEqual(w.stats([self.si])[self.si]["match_errors"], 1)
            self.assertTrue(any("Blocked a packet because the match of rule '" + nested in l
                                for l in w.stderr_lines))

    def test_whitelists_must_all_match_and_empty_payloads_are_not_judged(self):
        w = self.start()
        w.send_rules(" ".join([token("i1", "abc"), token("i1", "def")]))
        with Udp(self.topo, port=5300) as inbound:
            self.assertTrue(inbound.passes(b"abc def"))
            self.assertTrue(inbound.blocked_by(w, b"abc only", token("i1", "def")))
            self.assertTrue(inbound.passes(b""), "an empty payload is accepted unjudged")

        # A TCP handshake and bare ACKs carry no payload: the connection opens
        # although no empty payload could match the whitelist.
        cli, conn = self.topo.tcp_pair(8080)
        with cli, conn:
            cli.sendall(b"abc-def")
            self.assertEqual(conn.recv(100), b"abc-def")
        self.assertEqual(len(w.blocked()), 1)

    def test_refused_tokens_are_logged_and_the_rest_applies(self):
        w = self.start()
        start = len(w.stderr_lines)
        # A tab joins two tokens into one; a CRLF line keeps the CR on its last token.
        w.send_rules(token("i0", "abc") + "\t" + token("i0", "xyz") + " " + token("i0", "def") +
                     " " + token("i0", "ghi") + "\r")
        log = "".join(w.stderr_lines[start:])
        self.assertIn("[add] Unable to decode regex '%s\t%s': " % (token("i0", "abc"), token("i0", "xyz")), log)
        self.assertIn("[add] Unable to decode regex '%s\r': " % token("i0", "ghi"), log)
        with Udp(self.topo, port=5300) as inbound:
            self.assertTrue(inbound.passes(b"abc xyz ghi"))
            self.assertTrue(inbound.blocked_by(w, b"def", token("i0", "def")))

    def test_a_very_long_rule_line_gives_one_table(self):
        w = self.start()
        tokens = [token("i0", "never%05d" % i) for i in range(5000)] + [token("i0", "last")]
        line = " ".join(tokens)
        self.assertGreater(len(line), 100000)
        start = len(w.stderr_lines)
        w.send_rules(line, timeout=60)
        updated = [l for l in w.stderr_lines[start:] if "rules updated" in l]
        self.assertEqual(len(updated), 1)
        with Udp(self.topo, port=5300) as inbound:
            self.assertTrue(inbound.blocked_by(w, b"the last one", token("i0", "last")))

    def test_balanced_range_serves_every_queue(self):
        w = self.start(n=2)
        w.send_rules(token("i0", "blockme"))
        # The kernel spreads a balanced range by the addresses of a flow, so
        # the client speaks from many addresses.
        sources = [f"198.18.0.{100 + i}" for i in range(16)]
        for a in sources:
            nstest.run("ip", "addr", "add", a + "/24", "dev", "veth0", ns=self.topo.c)
        with Udp(self.topo, port=5300) as inbound:
            for i, a in enumerate(sources):
                inbound.tx.close()
                inbound.tx = self.topo.socket("c")
                inbound.tx.bind((a, 0))
                self.assertTrue(inbound.passes(b"flow %d" % i))
                self.assertTrue(inbound.blocked_by(w, b"blockme %d" % i, token("i0", "blockme")))
        seen = {q: st.id_sequence for q, st in nstest.queue_stats(self.topo).items()}
        for q in (self.si, self.ei):
            self.assertGreater(seen.get(q, 0), 0, f"queue {q} saw no packet: {seen}")


if __name__ == "__main__":
    nstest.main()
