#!/usr/bin/env python3
"""The scripted control-socket peer, writing control characters in names the
way the daemon's JSON writer does ("\\a", "\\v") instead of "\\u0007" and
"\\u000b", so the application meets the dialect it really gets."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import ctlsockPeer  # noqa: E402

_dumps = ctlsockPeer.dumps
ctlsockPeer.dumps = lambda obj: _dumps(obj).replace("\\u0007", "\\a").replace("\\u000b", "\\v")

if __name__ == "__main__":
    sys.exit(ctlsockPeer.main())
