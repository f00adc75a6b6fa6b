#!/usr/bin/env python3
"""Port-aware steering (nfqueue-ctl --balance-ports) on the real kernel:
flows from one client address spread over the queues, each flow's request
and reply go to one queue pair (incoming queue i, outgoing queue N+i), the
worker still judges them (a word split over two TCP segments too), a new
worker's steering is held while it starts, and the steering watch puts
back a removed marking rule."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, EXIT_STOPPED, Topology, Udp
from test_controller import CHECK, Controller, blocked_by, firewall, holds, script, tagged


PORT = 8080
FLOWS = 24
COUNTER = re.compile(r"\[(\d+):\d+\] -A (INPUT|OUTPUT) .*-j NFQUEUE --queue-num (\d+)")
TOOLS = {socket.AF_INET: "iptables-save", socket.AF_INET6: "ip6tables-save"}
ADDRS = {socket.AF_INET: ADDR4, socket.AF_INET6: ADDR6}


def queued(topo, family):
    """(chain, queue number) -> packets its NFQUEUE rule took, in the
    server namespace."""
    out = nstest.run(TOOLS[family], "-c", "-t", "mangle", ns=topo.s).stdout
    return {(m.group(2), int(m.group(3))): int(m.group(1))
            for m in map(COUNTER.match, out.splitlines()) if m}


@nstest.require_environment
class BalancePortsTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def pairs(self, c, family):
        """The queue pair of each of FLOWS flows from one client address: one
        request and its reply per client port, the rule counters saying
        which queue took each direction."""
        in_first, _, out_first, _ = c.queues
        found = []
        with Udp(self.topo, port=PORT, family=family) as udp:
            udp.rx.settimeout(2)
            for n in range(FLOWS):
                with self.topo.socket("c", family) as tx:
                    tx.bind((ADDRS[family]["c"], 0))
                    tx.settimeout(2)
                    before = queued(self.topo, family)
                    tx.sendto(b"ping %d" % n, udp.dst)
                    data, peer = udp.rx.recvfrom(100)
                    self.assertEqual(data, b"ping %d" % n)
                    udp.rx.sendto(b"pong", peer)
                    self.assertEqual(tx.recv(100), b"pong")
                    after = queued(self.topo, family)
                    moved = {k: after[k] - before.get(k, 0) for k in after
                             if after[k] != before.get(k, 0)}
                    self.assertEqual(sorted(moved.values()), [1, 1], moved)
                    got = {chain: q for chain, q in moved}
                    self.assertEqual(set(got), {"INPUT", "OUTPUT"}, moved)
                    self.assertEqual(got["INPUT"] - in_first, got["OUTPUT"] - out_first,
                                     f"flow from port {peer[1]}: {moved}")
                    found.append(got["INPUT"] - in_first)
            self.assertTrue(blocked_by(udp, c, b"forbidden", "block-in 'forbidden' (--block-in)"))
        # 24 flows over 4 queue pairs: fewer than 3 used is a chance of about
        # 1e-6 unless the ports are not hashed.
        self.assertGreaterEqual(len(set(found)), 3, found)
        print(f"{FLOWS} flows from one address per queue pair ({family.name}): "
              f"{[found.count(i) for i in range(4)]}", file=sys.stderr)

    def test_flows_from_one_address_spread_over_queue_pairs(self):
        # Past its first start the worker waits for the gate, once queue
        # 1000 is taken: its successor gets other queue numbers.
        gate, started = (os.path.join(self.tmp.name, n) for n in ("gate", "started"))
        worker = script(self.tmp.name, "gated-worker",
                        f"#!/bin/sh\nif [ -e {started} ]; then\n"
                        f"  while [ ! -e {gate} ]; do sleep 0.05; done\nfi\n"
                        f": > {started}\nexec {nstest.WORKER} \"$@\"\n")
        c = Controller(self.topo, "--queues", "4", "--proto", "udp", "--port", str(PORT),
                       "--balance-ports", "--block-in", "forbidden", "--watchdog-interval", "0.2",
                       "--worker", worker, "--check", CHECK).ready()
        ours = tagged(self.topo, c.pid)
        self.assertEqual([l.split(" -j ")[1].split()[0] for l in ours],
                         (["HMARK"] + ["NFQUEUE"] * 4) * 4)
        for family in ADDRS:
            self.pairs(c, family)

        # A new worker on other queues: held while it starts, then steered.
        start = len(c.w.stderr_lines)
        os.kill(c.worker_pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while len(holds(self.topo, c.pid)) < 16 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(holds(self.topo, c.pid)), 16, c.stderr())
        hold = self.topo.spawn(self.topo.s, (nstest.HOLD, "1000"), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        self.assertEqual(hold.stdout.readline(), "HELD 1000\n")
        open(gate, "w").close()
        _, line = c.wait_err(lambda l: "worker restarted" in l, 20, start)
        self.assertIsNotNone(line, c.stderr())
        c.queues = tuple(int(x) for x in re.search(r"queues in (\d+)-(\d+) out (\d+)-(\d+)",
                                                   line).groups())
        self.assertNotEqual(c.queues[0], 1000)
        self.assertEqual(holds(self.topo, c.pid), [])
        ours = tagged(self.topo, c.pid)
        self.assertEqual(len(ours), 20)
        self.pairs(c, socket.AF_INET)
        hold.stdin.close()

        # The marking rule gone: put back ahead of its queue rules.
        start = len(c.w.stderr_lines)
        nstest.run("iptables", "-w", "-t", "mangle", "-D", "INPUT", "1", ns=self.topo.s)
        self.assertIsNotNone(c.wait_err(lambda l: "firewall rule gone, put back: " in l
                                        and "HMARK" in l, 5, start)[0], c.stderr())
        deadline = time.monotonic() + 3
        while tagged(self.topo, c.pid) != ours and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(tagged(self.topo, c.pid), ours)
        self.pairs(c, socket.AF_INET)
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
        self.assertEqual(firewall(self.topo), [])

    def test_stream_mode_blocks_split_words_on_every_queue_pair(self):
        # TCP connections from one client address, each with the word split
        # over two segments: every pair that takes a connection blocks it
        # (the server reads up to the split, then the end of the stream),
        # and each pair's two queues are used together.
        c = Controller(self.topo, "--queues", "4", "--proto", "tcp", "--port", str(PORT),
                       "--family", "4", "--balance-ports", "--block-in", "forbidden").ready()
        in_first, _, out_first, _ = c.queues
        srv = self.topo.socket("s", socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(srv.close)
        srv.bind((ADDR4["s"], PORT))
        srv.listen(16)
        srv.settimeout(3)
        before = queued(self.topo, socket.AF_INET)
        for n in range(12):
            cli = self.topo.socket("c", socket.AF_INET, socket.SOCK_STREAM)
            with cli:
                cli.settimeout(3)
                cli.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                cli.connect((ADDR4["s"], PORT))
                conn, _ = srv.accept()
                with conn:
                    conn.settimeout(3)
                    cli.sendall(b"%02d forb" % n)
                    got = b""
                    while len(got) < 7:
                        got += conn.recv(100)
                    cli.sendall(b"idden")
                    while chunk := conn.recv(100):
                        got += chunk
                    self.assertEqual(got, b"%02d forb" % n)
                # No retransmissions of the blocked segment into the next
                # connection's time: a reset ends this one.
                cli.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        after = queued(self.topo, socket.AF_INET)
        used = {chain: {q - first for (ch, q), n in after.items()
                        if ch == chain and n > before.get((ch, q), 0)}
                for chain, first in (("INPUT", in_first), ("OUTPUT", out_first))}
        self.assertEqual(used["INPUT"], used["OUTPUT"], after)
        self.assertGreaterEqual(len(used["INPUT"]), 2, after)
        # A retransmission blocked again may add a line.
        self.assertGreaterEqual(sum(1 for l in c.events() if " BLOCKED " in l), 12, c.events())
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())


if __name__ == "__main__":
    nstest.main()
