"""Kernel test harness: throwaway network namespaces, iptables NFQUEUE rules,
the built worker as a child process, and sockets opened inside a namespace.

Every namespace and process made here is removed again when the test ends,
whether it passed or not. Traffic stays between the two namespaces.
"""

import collections
import contextlib
import ctypes
import os
import queue
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

WORKER = os.environ.get("NFQ_WORKER", "")
HOLD = os.environ.get("NFQ_HOLD", "")
CLONE_NEWNET = 0x40000000

# The controller's exit statuses, as its manual page gives them.
EXIT_STOPPED = 0  # stopped by a signal
EXIT_RUNTIME = 1  # gave up on the worker, or failed while running
EXIT_CONFIG = 2   # bad arguments or rules, or refused to start

# RFC 2544 benchmarking range and the IPv6 documentation prefix: these exist
# only inside the namespaces made here.
ADDR4 = {"c": "198.18.0.1", "s": "198.18.0.2"}
ADDR6 = {"c": "2001:db8::1", "s": "2001:db8::2"}


def token(prefix, pattern):
    """A rule token: two prefix characters and the pattern (text or bytes) in hex."""
    return prefix + (pattern.encode() if isinstance(pattern, str) else pattern).hex()


def read_to_eof(conn, timeout):
    """Everything `conn` delivers until the end of the stream, and whether it
    ended (rather than timed out or was reset)."""
    conn.settimeout(timeout)
    chunks = []
    try:
        while chunk := conn.recv(1 << 20):
            chunks.append(chunk)
        return b"".join(chunks), True
    except (socket.timeout, ConnectionResetError):
        return b"".join(chunks), False


def checksum(data):
    """RFC 1071, written out here so the packets do not rest on the worker."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def pseudo_header(family, src, dst, proto, length):
    """The TCP/UDP checksum pseudo-header of IPv4 or IPv6."""
    if family == socket.AF_INET:
        return (socket.inet_pton(family, src) + socket.inet_pton(family, dst) +
                struct.pack("!BBH", 0, proto, length))
    return (socket.inet_pton(family, src) + socket.inet_pton(family, dst) +
            struct.pack("!I3xB", length, proto))


def eventually(pred, timeout=5.0):
    """Whether pred() became true within `timeout` seconds, asked every 20 ms."""
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def require_environment(testcase_cls):
    """Skips (or, under CI=true, fails) when the tests cannot run here."""
    problems = []
    if os.geteuid() != 0:
        problems.append("kernel tests need root")
    for tool in ("ip", "iptables", "ip6tables"):
        if shutil.which(tool) is None:
            problems.append(f"{tool} is not installed")
    if not WORKER or not os.access(WORKER, os.X_OK):
        problems.append(f"worker binary not found (NFQ_WORKER={WORKER!r})")
    if problems:
        msg = "; ".join(problems)
        if os.environ.get("CI") == "true":
            raise SystemExit(f"kernel tests cannot run: {msg}")
        return unittest.skip(msg)(testcase_cls)
    return testcase_cls


def run(*cmd, check=True, ns=None, **kw):
    if ns is not None:
        cmd = ("ip", "netns", "exec", ns) + tuple(cmd)
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


_libc = ctypes.CDLL(None, use_errno=True)


def in_netns(ns, fn):
    """Runs fn() on a thread that has entered namespace `ns`; sockets made
    there stay in that namespace wherever they are used afterwards."""
    result = {}

    def body():
        try:
            with open(f"/run/netns/{ns}") as f:
                if _libc.setns(f.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
            result["value"] = fn()
        except BaseException as e:  # handed back to the caller
            result["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class QueueStats(collections.namedtuple(
        "QueueStats", "waiting queue_dropped user_dropped id_sequence")):
    """One queue's line of /proc/net/netfilter/nfnetlink_queue: packets waiting
    for a verdict, dropped because the queue was full, dropped because the
    socket buffer overran, and the id of the last packet queued."""


def queue_stats(topo):
    """Queue number -> QueueStats, in the server namespace."""
    text = run("cat", "/proc/net/netfilter/nfnetlink_queue", ns=topo.s).stdout
    stats = {}
    for line in text.splitlines():
        f = [int(x) for x in line.split()]
        stats[f[0]] = QueueStats(f[2], f[5], f[6], f[7])
    return stats


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Topology:
    """Two namespaces, c (client) and s (server, where the worker runs),
    joined by a veth pair with IPv4 and IPv6 addresses."""

    counter = 0

    def __init__(self):
        Topology.counter += 1
        tag = f"nfqt{os.getpid()}x{Topology.counter}"
        self.c = tag + "c"
        self.s = tag + "s"
        self.procs = []

    def __enter__(self):
        try:
            for ns in (self.c, self.s):
                run("ip", "netns", "add", ns)
                run("ip", "link", "set", "lo", "up", ns=ns)
            run("ip", "link", "add", "veth0", "netns", self.c, "type", "veth",
                "peer", "name", "veth1", "netns", self.s)
            for ns, dev, side in ((self.c, "veth0", "c"), (self.s, "veth1", "s")):
                run("ip", "addr", "add", ADDR4[side] + "/24", "dev", dev, ns=ns)
                run("ip", "-6", "addr", "add", ADDR6[side] + "/64", "dev", dev, "nodad", ns=ns)
                run("ip", "link", "set", dev, "up", ns=ns)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            with contextlib.suppress(Exception):
                if p.poll() is None:
                    p.kill()
                p.wait(timeout=5)
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream is not None:
                    with contextlib.suppress(Exception):
                        stream.close()
        for ns in (self.c, self.s):
            pids = run("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                with contextlib.suppress(Exception):
                    os.kill(int(pid), signal.SIGKILL)
            run("ip", "netns", "del", ns, check=False)
        return False

    def spawn(self, ns, cmd, **kw):
        p = subprocess.Popen(("ip", "netns", "exec", ns) + tuple(cmd), **kw)
        self.procs.append(p)
        return p

    def steer(self, chain, first, last, *match, ipv6=False):
        """Sends matching packets of `chain` in the server namespace to the
        queue range first..last (no bypass: a packet without a reader is
        dropped, so a missing verdict shows up as loss)."""
        target = (["--queue-num", str(first)] if first == last
                  else ["--queue-balance", f"{first}:{last}"])
        tool = "ip6tables" if ipv6 else "iptables"
        run(tool, "-w", "-A", chain, *match, "-j", "NFQUEUE", *target, ns=self.s)

    def tcp_pair(self, port, family=socket.AF_INET, timeout=5.0, nodelay=False, mss=None,
                 src=None):
        """One TCP connection from the client namespace to the server's
        address on `port`: (client socket, accepted socket), both with
        `timeout`. With `nodelay` both send at once (TCP_NODELAY); `mss` sets
        TCP_MAXSEG on both before the handshake; `src` binds the client. The
        listening socket is closed again; the caller closes the two."""
        addr = (ADDR4 if family == socket.AF_INET else ADDR6)["s"]
        cli = None
        srv = self.socket("s", family, socket.SOCK_STREAM)
        try:
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if mss:
                srv.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
            srv.bind((addr, port))
            srv.listen(1)
            srv.settimeout(timeout)
            cli = self.socket("c", family, socket.SOCK_STREAM)
            if src is not None:
                cli.bind((src, 0))
            if mss:
                cli.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
            cli.settimeout(timeout)
            cli.connect((addr, port))
            conn, _ = srv.accept()
        except BaseException:
            if cli is not None:
                cli.close()
            raise
        finally:
            srv.close()
        conn.settimeout(timeout)
        if nodelay:
            for s in (cli, conn):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cli, conn

    def socket(self, side, family=socket.AF_INET, kind=socket.SOCK_DGRAM):
        ns = self.c if side == "c" else self.s
        return in_netns(ns, lambda: socket.socket(family, kind))


class Worker:
    """The worker under test, running in a namespace, with its three streams
    collected line by line on reader threads."""

    def __init__(self, topo, *args, ns=None, prefix=()):
        self.topo = topo
        self.stdout_lines = []
        self.stderr_lines = []
        self.cv = threading.Condition()
        cmd = tuple(prefix) + (WORKER,) + tuple(str(a) for a in args)
        self.p = topo.spawn(ns or topo.s, cmd, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.readers = [
            threading.Thread(target=self._pump, args=(self.p.stdout, self.stdout_lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.p.stderr, self.stderr_lines), daemon=True),
        ]
        for t in self.readers:
            t.start()

    def _pump(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self.cv:
                lines.append(raw.decode("utf-8", "replace"))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_for(self, lines, pred, timeout=10.0, start=0):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(start, len(lines)):
                    if pred(lines[i]):
                        return i, lines[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.cv.wait(left)

    def queue_line(self, timeout=20.0):
        _, line = self.wait_for(self.stdout_lines, lambda l: l.startswith("QUEUE "), timeout)
        if line is None:
            raise AssertionError(f"no queue line; stderr: {self.stderr_lines[-5:]}")
        m = re.fullmatch(r"QUEUE INPUT (\d+) (\d+) OUTPUT (\d+) (\d+)\n", line)
        if not m:
            raise AssertionError(f"malformed queue line {line!r}")
        return tuple(int(x) for x in m.groups())

    def send_rules(self, line, timeout=10.0):
        """Writes one rule line and waits until every handler has it."""
        start = len(self.stderr_lines)
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()
        i, _ = self.wait_for(self.stderr_lines, lambda l: "[main] Regex filter rules updated!" in l,
                             timeout, start)
        if i is None:
            raise AssertionError(f"rule line not confirmed; stderr: {self.stderr_lines[-5:]}")

    def stats(self, queues, timeout=5.0):
        """SIGUSR1, then queue number -> {name: count} from the worker's next
        "[stats] queue=..." line for each of `queues`."""
        start = len(self.stderr_lines)
        self.p.send_signal(signal.SIGUSR1)
        got = {}
        deadline = time.monotonic() + timeout
        while len(got) < len(queues):
            i, line = self.wait_for(self.stderr_lines, lambda l: "[stats] queue=" in l,
                                    max(0.0, deadline - time.monotonic()), start)
            if i is None:
                raise AssertionError(f"no statistics for {set(queues) - set(got)}")
            start = i + 1
            fields = dict(re.findall(r"(\w+)=(\w+)", line))
            q = int(fields.pop("queue"))
            fields.pop("dir")
            if q in queues:
                got[q] = {k: int(v) for k, v in fields.items()}
        return got

    def blocked(self):
        with self.cv:
            return [l for l in self.stdout_lines if l.startswith("BLOCKED ")]

    def close_stdin(self):
        self.p.stdin.close()

    def wait_exit(self, timeout=10.0):
        rc = self.p.wait(timeout=timeout)
        for t in self.readers:
            t.join(timeout=5)
        return rc


class Udp:
    """Datagrams from one namespace to the other through the worker's queues.

    The helpers retry a datagram that should pass (the kernel queue drops
    when it is full), and count a datagram as blocked only when the worker
    reported it."""

    def __init__(self, topo, port=5300, family=socket.AF_INET, dst_side="s"):
        src_side = "c" if dst_side == "s" else "s"
        addrs = ADDR4 if family == socket.AF_INET else ADDR6
        self.dst = (addrs[dst_side], port)
        self.rx = topo.socket(dst_side, family)
        self.tx = topo.socket(src_side, family)
        self.rx.bind(self.dst)

    def close(self):
        self.rx.close()
        self.tx.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _drain(self):
        got = []
        while select.select([self.rx], [], [], 0)[0]:
            got.append(self.rx.recv(65535))
        return got

    def send_once(self, data, timeout=0.5):
        """True when the datagram arrived."""
        self._drain()
        time.sleep(0.002)  # let the handler return to its wait
        self.tx.sendto(data, self.dst)
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.rx], [], [], left)[0]:
                break
            if self.rx.recv(65535) == data:
                return True
        return False

    def passes(self, data, tries=5):
        return any(self.send_once(data) for _ in range(tries))

    def blocked_by(self, worker, data, token, tries=5):
        """True when the worker reported `token` for the datagram and the
        datagram never arrived."""
        want = f"BLOCKED {token}\n"
        for _ in range(tries):
            start = len(worker.stdout_lines)
            if self.send_once(data, timeout=0.3):
                return False
            if worker.wait_for(worker.stdout_lines, lambda l: l == want, 1.0, start)[0] is not None:
                return True
        return False


def main():
    unittest.main(verbosity=2)
