"""scripts/demo with the worker under test: its three checks pass, and it
leaves no namespace, process or file behind, also when it is interrupted."""

import os
import re
import signal
import subprocess
import unittest

import nstest

DEMO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     "..", "..", "scripts", "demo"))
CHECKS = ("demo: allowed request: OK",
          "demo: UDP datagram blocked: OK",
          "demo: summary: 3/3 passed")


def leftovers(tag, tmp):
    """Namespaces named after the demo's tag, and processes still using its
    files."""
    names = [l.split()[0] for l in nstest.run("ip", "netns", "list").stdout.splitlines()
             if l.startswith(tag)]
    procs = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if tmp.encode() in f.read():
                    procs.append(int(pid))
        except OSError:
            pass
    return names, procs


@nstest.require_environment
class DemoTest(unittest.TestCase):
    def start(self):
        env = dict(os.environ, DEMO_WORKER=nstest.WORKER)
        p = subprocess.Popen([DEMO], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=env, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        first = p.stdout.readline()
        m = re.match(r"demo: namespaces (\S+)c \(client\) and \S+ \(server\), files in (\S+)\n", first)
        self.assertIsNotNone(m, first)
        return p, m.group(1), m.group(2)

    def test_demo_passes_and_cleans_up(self):
        p, tag, tmp = self.start()
        out, _ = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, out)
        for line in CHECKS:
            self.assertIn(line + "\n", out)
        self.assertRegex(out, r"demo: forbidden response cut at byte \d+: OK\n")
        self.assertRegex(out, r"demo:   \S+ BLOCKED #\d+ dir=output(?: (?:queue|proto|src|dst|sport|dport)=\S+)* block-out 'TOP-SECRET' \(\S+/rules:2\)\n")
        self.assertRegex(out, r"demo:   \S+ BLOCKED #\d+ dir=input(?: (?:queue|proto|src|dst|sport|dport)=\S+)* block-in 'DROP-ME' \(--block-in\)\n")
        self.assertIn("demo:   nfqueue-ctl: 10 firewall rule(s) removed\n", out)
        self.assertRegex(out, r"demo:   \S+ STATS rule block-out 'TOP-SECRET' \(\S+/rules:2\): "
                              r"blocked=[1-9]\d* distinct=[1-9]")
        self.assertEqual(leftovers(tag, tmp), ([], []))
        self.assertFalse(os.path.exists(tmp))

    def test_interrupted_demo_cleans_up(self):
        p, tag, tmp = self.start()
        for line in p.stdout:
            if line.startswith("demo: controller ready"):
                break
        else:
            self.fail("the demo never got its controller ready")
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130)
        self.assertEqual(leftovers(tag, tmp), ([], []))
        self.assertFalse(os.path.exists(tmp))


if __name__ == "__main__":
    nstest.main()
