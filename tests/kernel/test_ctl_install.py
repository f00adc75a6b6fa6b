"""`cmake --install` of the build under test: the worker, its rule check, the
controller and its systemd unit land under the prefix, each naming the
installed paths; the installed controller finds the installed worker on its
own and filters traffic in a namespace; DESTDIR stages without changing the
paths written into the files."""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import nstest
from nstest import Topology, Udp

BUILD = os.path.dirname(os.path.dirname(nstest.WORKER)) if nstest.WORKER else ""
FILES = ("libexec/nfqueue/nfqueue", "libexec/nfqueue/nfqueue-check", "sbin/nfqueue-ctl",
         "lib/systemd/system/nfqueue-ctl.service")


def install(prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env,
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
        for prefix, destdir in ((os.path.join(self.tmp.name, "p"), None),
                                ("/opt/nfq", os.path.join(self.tmp.name, "stage"))):
            with self.subTest(prefix=prefix, destdir=destdir):
                install(prefix, destdir)
                root = (destdir or "") + prefix
                for name in FILES:
                    self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
                for name in FILES[:3]:
                    self.assertTrue(os.access(os.path.join(root, name), os.X_OK), name)
                self.assertIn(f'\nINSTALLED_WORKER = "{prefix}/libexec/nfqueue/nfqueue"\n',
                              read(os.path.join(root, "sbin/nfqueue-ctl")))
                unit = read(os.path.join(root, "lib/systemd/system/nfqueue-ctl.service"))
                self.assertIn(f"\nExecStart={prefix}/sbin/nfqueue-ctl ", unit)
        analyze = shutil.which("systemd-analyze")
        if analyze:
            unit = os.path.join(self.tmp.name, "p", FILES[3])
            r = subprocess.run([analyze, "verify", unit], capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_installed_controller_runs_the_installed_worker(self):
        prefix = os.path.join(self.tmp.name, "p")
        install(prefix)
        ctl = os.path.join(prefix, "sbin", "nfqueue-ctl")
        with Topology() as topo:
            p = topo.spawn(topo.s, (ctl, "--proto", "udp", "--port", "8080", "--family", "4",
                                    "--block-in", "forbidden"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            err = Lines(p.stderr)
            self.assertTrue(err.wait_for("nfqueue-ctl: ready:", 30), err.lines)
            worker = next(l for l in err.lines if "ready:" in l).split("worker pid ")[1]
            exe = os.readlink(f"/proc/{int(worker.split(',')[0])}/exe")
            self.assertEqual(exe, os.path.join(prefix, "libexec", "nfqueue", "nfqueue"))
            with Udp(topo, port=8080) as inbound:
                self.assertTrue(inbound.passes(b"fine"))
                self.assertFalse(inbound.passes(b"forbidden", tries=3))
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=15), 0)
            self.assertIn(" BLOCKED #1 block-in 'forbidden' (--block-in)", p.stdout.read().decode())


if __name__ == "__main__":
    nstest.main()
