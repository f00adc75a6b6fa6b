"""The manual pages made by the build: man renders each without a warning,
and each names every option that its command's --help names (a command
without --help is taken at its page's word)."""

import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CTL = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "nfqueue-ctl"))
MAN_DIR = os.environ.get("NFQ_MAN_DIR", "")
COMMANDS = {"nfqueue": [os.environ.get("NFQ_WORKER", "")],
            "nfqueue-ctl": [sys.executable, CTL],
            "nfqueue-check": [os.environ.get("NFQ_CHECK", "")]}


def options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*[a-z]", text))


def own_options(help_text):
    """The options a --help text offers: those of its usage paragraph and
    of the lines that start with one (not those it names in passing, such
    as iptables')."""
    usage, _, rest = help_text.partition("\n\n")
    return options(usage) | set(re.findall(r"^\s*(?:-\w\S*,? )?(--[a-z][a-z-]*[a-z])", rest,
                                           re.M))


class ManPagesTest(unittest.TestCase):
    def test_pages_render_and_name_every_option(self):
        for name, command in COMMANDS.items():
            with self.subTest(page=name):
                page = os.path.join(MAN_DIR, f"{name}.8")
                r = subprocess.run(["man", "--warnings=w", "-l", page], capture_output=True,
                                   text=True, timeout=30, env={**os.environ, "MANWIDTH": "80",
                                                               "MANROFFOPT": "-rHY=0"})
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                text = re.sub(r".\x08", "", r.stdout)
                self.assertRegex(text, rf"\ANAME\n|^{name.upper()}\(8\)")
                self.assertIn(f"{name} - ", " ".join(text.split()))
                try:
                    h = subprocess.run(command + ["--help"], stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=30)
                except OSError:
                    continue
                if h.returncode != 0:
                    continue  # no --help to hold the page to
                missing = own_options(h.stdout) - options(text)
                self.assertFalse(missing, f"options of {name} --help missing from its page")


if __name__ == "__main__":
    unittest.main(verbosity=2)
