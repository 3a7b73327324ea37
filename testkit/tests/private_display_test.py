"""The private display the window suites run on: it outlives its clients, opens only with its
cookie, and displays started together are each their own.

Run: python3 testkit/tests/private_display_test.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from patience import long_wait  # noqa: E402

WRAPPER = os.path.join(os.path.dirname(HERE), "private_display.py")


def without_display():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    return env


def on_private_display(script):
    return subprocess.run([sys.executable, WRAPPER, "sh", "-c", script], env=without_display(),
                          capture_output=True, text=True, timeout=long_wait())


# One client marks the root window and goes; a later one reads the mark. A server that resets
# when its last client leaves has wiped it, and kills a client that connects during the reset.
MARK_THEN_READ = ('xprop -root -f SWEEPIO_MARK 8s -set SWEEPIO_MARK "$1" && sleep 1 && '
                  'echo "$DISPLAY" && xprop -root SWEEPIO_MARK')

# Marks the root window with $1, writes the display's name to the file $2 (whole, by a rename),
# waits until the file $3 is there (at most $4 seconds), then reads the mark.
MARK_WAIT_READ = ('xprop -root -f SWEEPIO_MARK 8s -set SWEEPIO_MARK "$1" && '
                  'echo "$DISPLAY" > "$2.new" && mv "$2.new" "$2" && '
                  'timeout "$4" sh -c \'until [ -e "$0" ]; do sleep 0.05; done\' "$3" && '
                  'xprop -root SWEEPIO_MARK')


class PrivateDisplay(unittest.TestCase):
    def test_the_display_outlives_its_last_client(self):
        done = on_private_display(MARK_THEN_READ.replace('"$1"', "kept"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn('SWEEPIO_MARK(STRING) = "kept"', done.stdout)

    def test_only_the_commands_cookie_opens_it(self):
        done = on_private_display(
            "xwininfo -root >/dev/null || exit 3; XAUTHORITY=/dev/null xwininfo -root >/dev/null")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("unable to open display", done.stderr)

    def test_the_commands_exit_status_is_the_wrappers(self):
        for status in (0, 1, 77):
            with self.subTest(status=status):
                self.assertEqual(on_private_display("exit %d" % status).returncode, status)

    def test_displays_started_together_are_each_their_own(self):
        # Only displays that are up at the same time must differ: one that has ended frees its
        # number for a later one. So every run marks its display, says so, and stays until all
        # have; then each reads its display's mark, with every other mark set by then.
        folder = tempfile.mkdtemp(prefix="private-display-test.")
        self.addCleanup(shutil.rmtree, folder, True)
        go = os.path.join(folder, "go")
        runs = []
        self.addCleanup(end_all, runs, go)
        for i in range(16):
            runs.append(subprocess.Popen(
                [sys.executable, WRAPPER, "sh", "-c", MARK_WAIT_READ, "sh", "run-%d" % i,
                 os.path.join(folder, "run-%d" % i), go, str(long_wait())],
                env=without_display(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True))
        deadline = time.monotonic() + long_wait()
        displays = {}
        while len(displays) < len(runs):
            for i, run in enumerate(runs):
                if i in displays:
                    continue
                path = os.path.join(folder, "run-%d" % i)
                if os.path.exists(path):
                    with open(path) as f:
                        displays[i] = f.read().strip()
                elif run.poll() is not None:
                    self.fail("run %d ended before all were up: %s" % (i, run.stderr.read()))
            self.assertLess(time.monotonic(), deadline, "not all displays came up")
            time.sleep(0.05)
        self.assertEqual(len(set(displays.values())), len(runs),
                         "displays up at the same time share a number: %s" % displays)
        open(go, "w").close()
        for i, run in enumerate(runs):
            out, err = run.communicate(timeout=long_wait())
            self.assertEqual(run.returncode, 0, err)
            self.assertIn('SWEEPIO_MARK(STRING) = "run-%d"' % i, out)


def end_all(runs, go):
    """Lets every run go, then stops any that is still there."""
    open(go, "w").close()
    for run in runs:
        try:
            run.communicate(timeout=long_wait())
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()


if __name__ == "__main__":
    unittest.main()
