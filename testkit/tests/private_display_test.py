"""The private display the window suites run on: it outlives its clients, opens only with its
cookie, and displays started together are each their own.

Run: python3 testkit/tests/private_display_test.py
"""

import os
import subprocess
import sys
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
        runs = [subprocess.Popen([sys.executable, WRAPPER, "sh", "-c", MARK_THEN_READ, "sh",
                                  "run-%d" % i], env=without_display(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for i in range(16)]
        displays = set()
        for i, run in enumerate(runs):
            out, err = run.communicate(timeout=long_wait())
            self.assertEqual(run.returncode, 0, err)
            self.assertIn('SWEEPIO_MARK(STRING) = "run-%d"' % i, out)
            displays.add(out.split()[0])
        self.assertEqual(len(displays), len(runs))


if __name__ == "__main__":
    unittest.main()
