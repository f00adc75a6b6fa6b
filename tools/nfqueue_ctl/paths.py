"""Where the worker and its rule check are. `cmake --install` writes
_installed.py beside this module, naming the installed worker; in the
repository there is none, and the default is the worker built in build/."""

import os

try:
    from ._installed import INSTALLED_WORKER
except ImportError:
    INSTALLED_WORKER = None

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
DEFAULT_WORKER = INSTALLED_WORKER or os.path.join(REPO, "build", "bin", "nfqueue")
CHECK_NAME = "nfqueue-check"  # beside the worker, unless --check says otherwise
