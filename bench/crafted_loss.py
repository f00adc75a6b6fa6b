#!/usr/bin/env python3
"""What crafted payloads cost a queue's other traffic, end to end on the real
kernel: the worker (one queue per direction) with a rule file in force, a
benign UDP stream paced at BENIGN_PPS and crafted datagrams at CRAFTED_PPS
beside it, both into the same incoming queue; prints how many benign
datagrams arrived of those sent. Not a test: run by hand as root, one at a
time under the bench lock:

  flock /work/bench.lock bench/crafted_loss.py WORKER RULES BENIGN_DIR CRAFTED_DIR \\
      [--benign-pps N] [--crafted-pps N] [--seconds S] [--queues N]

RULES holds one pattern per line (sent as incoming blacklist rules);
BENIGN_DIR and CRAFTED_DIR hold payload files (the crafted ones from
`NFQ_BAIT_OUT=DIR backtrack_bench bait ...`). The namespaces are made and
removed here (tests/kernel/nstest.py)."""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "kernel"))
import nstest  # noqa: E402
from nstest import ADDR4, Topology, Worker, token  # noqa: E402

BENIGN_PORT, CRAFTED_PORT = 5300, 5301

# Client namespace: both streams on one absolute schedule each; a benign
# datagram starts with its sequence number. Prints what it sent.
SENDER = r"""
import os, socket, sys, time
dst, bpps, cpps, secs, bdir, cdir = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6]
def load(d):
    return [open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d))]
benign, crafted = load(bdir), load(cdir)
sb = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sb.bind(("198.18.0.1", 40000))
# Crafted datagrams from many source ports, as many flows would send them.
sc = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(16)]
t0 = time.monotonic()
nb = nc = 0
end = t0 + secs
while True:
    now = time.monotonic()
    if now >= end:
        break
    tb = t0 + nb / bpps if bpps > 0 else end
    tc = t0 + nc / cpps if cpps > 0 else end
    t = min(tb, tc)
    if t > now:
        time.sleep(min(t - now, 0.0005))
        continue
    try:
        if tb <= tc:
            p = benign[nb % len(benign)]
            sb.sendto(b"%08d" % nb + p[8:], (dst, 5300))
            nb += 1
        else:
            sc[nc % len(sc)].sendto(crafted[nc % len(crafted)], (dst, 5301))
            nc += 1
    except OSError:
        pass
print(nb, nc, flush=True)
"""

# Server namespace: distinct benign sequence numbers and crafted datagrams
# received until none came for two seconds.
RECEIVER = r"""
import select, socket, sys
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for s, port in ((a, 5300), (b, 5301)):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 23)
    s.bind((sys.argv[1], port))
print("ready", flush=True)
seen, crafted, idle = set(), 0, 60.0
while True:
    r, _, _ = select.select([a, b], [], [], idle)
    if not r:
        break
    idle = 2.0
    for s in r:
        d = s.recv(4096)
        if s is a:
            seen.add(d[:8])
        else:
            crafted += 1
print(len(seen), crafted, flush=True)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("worker")
    ap.add_argument("rules")
    ap.add_argument("benign_dir")
    ap.add_argument("crafted_dir")
    ap.add_argument("--benign-pps", type=float, default=1000)
    ap.add_argument("--crafted-pps", type=float, default=1000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--queues", type=int, default=1)
    args = ap.parse_args()
    nstest.WORKER = os.path.abspath(args.worker)
    patterns = [l.rstrip("\n") for l in open(args.rules, encoding="utf-8") if l.strip()]
    with Topology() as topo:
        w = Worker(topo, args.queues)
        si, ei, _, _ = w.queue_line()
        topo.steer("INPUT", si, ei, "-p", "udp", "--dport", f"{BENIGN_PORT}:{CRAFTED_PORT}")
        w.send_rules(" ".join(token("i0", p) for p in patterns), timeout=60)
        time.sleep(8)  # the prefilter database's build
        receiver = topo.spawn(topo.s, (sys.executable, "-c", RECEIVER, ADDR4["s"]),
                              stdout=subprocess.PIPE, text=True)
        assert receiver.stdout.readline().strip() == "ready"
        sender = topo.spawn(topo.c, (sys.executable, "-c", SENDER, ADDR4["s"],
                                     str(args.benign_pps), str(args.crafted_pps),
                                     str(args.seconds), os.path.abspath(args.benign_dir),
                                     os.path.abspath(args.crafted_dir)),
                            stdout=subprocess.PIPE, text=True)
        sent_b, sent_c = (int(x) for x in sender.stdout.readline().split())
        got_b, got_c = (int(x) for x in receiver.stdout.readline().split())
        stats = w.stats([si])[si]
        loss = 100.0 * (sent_b - got_b) / max(1, sent_b)
        print(f"rules={os.path.basename(args.rules)} queues={args.queues} "
              f"benign_pps={args.benign_pps:g} crafted_pps={args.crafted_pps:g} "
              f"seconds={args.seconds:g}: benign sent {sent_b} received {got_b} "
              f"(loss {loss:.2f} %); crafted sent {sent_c} passed {got_c}; "
              f"blocked lines {len(w.blocked())}; queue stats {stats}")
        w.close_stdin()


if __name__ == "__main__":
    main()
