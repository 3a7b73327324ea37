#!/usr/bin/env python3
"""How long the window takes to close once the page has written to its local storage.

Starts a host program through WebKitWebDriver (testkit/webdriver.py), writes one local-storage
item, closes the window by its close control or by SIGTERM, and times from the close to the
end of the program's process (the close waits until WebKit has written the storage). Rounds
alternate the two ways; min/median/max of each. Run it under a display:

Run: xvfb-run -a python3 host/bench/close_time.py [--program build/host/tests/host_test_app] [--rounds 8]
"""
import argparse
import os
import shlex
import signal
import statistics
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "testkit"))
from webdriver import ProgramSession, wait_gone  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(SOURCE, "build", "host", "tests", "host_test_app"))
    parser.add_argument("--rounds", type=int, default=8)
    args = parser.parse_args()
    print("python3 " + " ".join(shlex.quote(a) for a in sys.argv))
    home = tempfile.mkdtemp(prefix="host-close-")
    times = {"close control": [], "SIGTERM": []}
    for _ in range(args.rounds):
        for how, taken in times.items():
            s = ProgramSession(args.program, env={"HOME": home, "XDG_CACHE_HOME": "", "XDG_DATA_HOME": ""}).start()
            try:
                s.wait_for("return !!window.__SWEEPIO__ && document.readyState === 'complete'")
                s.execute("localStorage.setItem('sweepio.bench', arguments[0]);", str(time.time()))
                pid = s.pid
                started = time.monotonic()
                if how == "SIGTERM":
                    os.kill(pid, signal.SIGTERM)
                else:
                    s.close_window()
                if not wait_gone(pid, 60, interval=0.002):
                    sys.exit("the program did not end")
                taken.append(time.monotonic() - started)
            finally:
                s.stop()
    for how, taken in times.items():
        ms = sorted(t * 1000 for t in taken)
        print(f"{how}: min {ms[0]:.0f} ms, median {statistics.median(ms):.0f} ms, max {ms[-1]:.0f} ms "
              f"({len(ms)} rounds)")


if __name__ == "__main__":
    main()
