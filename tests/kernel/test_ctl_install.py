"""`cmake --install` of the build under test: the worker, its rule check, the
controller, a sample rules file and the systemd unit land under the prefix
and nowhere else (unless NFQUEUE_UNIT_DIR names another place), each naming
the installed paths; DESTDIR stages without changing them; the unit passes `systemd-analyze verify` and
scores "OK" in `systemd-analyze security`; the installed controller finds the
installed worker on its own and filters traffic in a namespace with nothing
but CAP_NET_ADMIN and no new privileges, as the unit runs it."""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import nstest
from nstest import Topology, Udp

BUILD = os.path.dirname(os.path.dirname(nstest.WORKER)) if nstest.WORKER else ""
FILES = ("libexec/nfqueue/nfqueue", "libexec/nfqueue/nfqueue-check", "sbin/nfqueue-ctl",
         "share/doc/nfqueue/rules.sample", "share/man/man8/nfqueue.8",
         "share/man/man8/nfqueue-ctl.8", "share/man/man8/nfqueue-check.8")


def unit_dir():
    """The unit's directory as configured: absolute, or relative to the prefix."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(r"^NFQUEUE_UNIT_DIR:\w+=(.*)$", f.read(), re.M)
    return m.group(1)


def install(prefix, destdir=None, component=None):
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix] +
                       (["--component", component] if component else []), env=env,
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{r.stdout}{r.stderr}")


def read(path):
    with open(path) as f:
        return f.read()


class Lines:
    """A child's stderr, read line by line with a deadline."""

    def __init__(self, stream):
        self.stream, self.buf, self.lines = stream, b"", []

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while not any(text in l for l in self.lines):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.stream], [], [], left)[0]:
                return False
            data = os.read(self.stream.fileno(), 65536)
            if not data:
                return False
            self.buf += data
            *done, self.buf = self.buf.split(b"\n")
            self.lines += [l.decode("utf-8", "replace") for l in done]
        return True


@nstest.require_environment
class InstallTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("cmake") is None:
            self.skipTest("cmake is not installed")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_paths_follow_the_prefix_and_not_destdir(self):
        # Staged, so that the unit never lands in the host's own directory.
        for prefix in (os.path.join(self.tmp.name, "p"), "/opt/nfq"):
            with self.subTest(prefix=prefix):
                stage = os.path.join(self.tmp.name, "stage" + str(len(prefix)))
                install(prefix, stage)
                root = stage + prefix
                for name in FILES:
                    self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
                for name in FILES[:3]:
                    self.assertTrue(os.access(os.path.join(root, name), os.X_OK), name)
                installed = os.path.join(root, "libexec/nfqueue/nfqueue_ctl/_installed.py")
                self.assertIn(f'\nINSTALLED_WORKER = "{prefix}/libexec/nfqueue/nfqueue"\n',
                              read(installed))
                where = unit_dir()
                where = where if os.path.isabs(where) else os.path.join(prefix, where)
                unit = read(stage + os.path.join(where, "nfqueue-ctl.service"))
                for line in ("ExecStart", "ExecReload"):
                    self.assertIn(f"\n{line}={prefix}/sbin/nfqueue-ctl ", unit)
                # A start must run even with a refused file, to hold traffic.
                self.assertNotIn("\nExecStartPre=", unit)

    def test_nothing_is_written_outside_the_prefix(self):
        if os.path.isabs(unit_dir()):
            self.skipTest(f"this build puts the unit in {unit_dir()} (NFQUEUE_UNIT_DIR)")
        prefix = os.path.join(self.tmp.name, "p")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        written = [l.split(": ", 1)[1] for l in r.stdout.splitlines()
                   if l.startswith("-- Installing: ") or l.startswith("-- Up-to-date: ")]
        self.assertTrue(written)
        self.assertEqual([p for p in written if not p.startswith(prefix + "/")], [])
        self.assertIn(os.path.join(prefix, "lib/systemd/system/nfqueue-ctl.service"), written)

    def test_sample_rules_are_all_commented_and_all_good(self):
        prefix = os.path.join(self.tmp.name, "p")
        install(prefix, component="runtime")
        sample = read(os.path.join(prefix, FILES[3]))
        self.assertEqual([l for l in sample.splitlines() if l.strip() and not l.startswith("#")],
                         [], "every line commented")
        rules = [l[1:] for l in sample.splitlines() if re.match(r"#(block|allow)-(in|out) ", l)]
        self.assertGreaterEqual(len(rules), 3)
        path = os.path.join(self.tmp.name, "rules")
        with open(path, "w") as f:
            f.write("\n".join(rules) + "\n")
        r = subprocess.run([os.path.join(prefix, "sbin", "nfqueue-ctl"), "--check-rules", path,
                            "--port", "80"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_unit_verifies_and_scores_ok(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed (no systemd here)")
        prefix = os.path.join(self.tmp.name, "p")
        install(prefix, component="runtime")  # the programs the unit names exist
        stage = os.path.join(self.tmp.name, "stage")
        install(prefix, stage, component="systemd")
        where = unit_dir()
        unit = stage + (where if os.path.isabs(where) else os.path.join(prefix, where)) + \
            "/nfqueue-ctl.service"
        r = subprocess.run([analyze, "verify", unit], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([analyze, "security", "--offline=true", unit], capture_output=True,
                           text=True, timeout=60)
        m = re.search(r"Overall exposure level for nfqueue-ctl\.service: (\d+\.\d+) (\w+)",
                      r.stdout + r.stderr)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        print(f"systemd-analyze security: {m.group(1)} {m.group(2)}", file=sys.stderr)
        self.assertLessEqual(float(m.group(1)), 3.0, r.stdout)

    def test_installed_controller_runs_the_installed_worker_with_net_admin_alone(self):
        prefix = os.path.join(self.tmp.name, "p")
        install(prefix, component="runtime")
        ctl = os.path.join(prefix, "sbin", "nfqueue-ctl")
        # As the unit runs it: CAP_NET_ADMIN the only capability, no new privileges.
        confined = ("setpriv", "--bounding-set", "-all,+net_admin", "--inh-caps", "-all",
                    "--no-new-privs")
        with Topology() as topo:
            p = topo.spawn(topo.s, confined + (ctl, "--proto", "udp", "--port", "8080",
                                               "--family", "4", "--block-in", "forbidden"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            err = Lines(p.stderr)
            self.assertTrue(err.wait_for("nfqueue-ctl: ready:", 30), err.lines)
            worker = next(l for l in err.lines if "ready:" in l).split("worker pid ")[1]
            pid = int(worker.split(',')[0])
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"),
                             os.path.join(prefix, "libexec", "nfqueue", "nfqueue"))
            with open(f"/proc/{pid}/status") as f:
                bounding = next(l for l in f if l.startswith("CapBnd:")).split()[1]
            self.assertEqual(int(bounding, 16), 1 << 12, "CAP_NET_ADMIN only")
            with Udp(topo, port=8080) as inbound:
                self.assertTrue(inbound.passes(b"fine"))
                self.assertFalse(inbound.passes(b"forbidden", tries=3))
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=15), 0, err.lines)
            self.assertRegex(p.stdout.read().decode(),
                             r" BLOCKED #1 dir=input queue=\d+ proto=udp \S+ \S+ sport=\d+ dport=8080 "
                             r"block-in 'forbidden' \(--block-in\)\n")


if __name__ == "__main__":
    nstest.main()
