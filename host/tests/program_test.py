"""End-to-end: the real program (build/src/sweepio) in a window under Xvfb, through the harness.

Run: python3 testkit/private_display.py /usr/bin/python3 program_test.py   (SWEEPIO_PROGRAM names the program)
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("SWEEPIO_SOURCE_DIR", "../.."), "testkit"))
from patience import long_wait  # noqa: E402
from webdriver import (InvokeError, ProgramSession, descendants, free_port, stop_group,  # noqa: E402
                       wait_gone, window_shown)

PROGRAM = os.environ.get("SWEEPIO_PROGRAM", "sweepio")


class Program(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="sweepio-e2e-")
        # No phone of either kind: no usbmuxd at its socket, no ADB server at its port (and no
        # USB bus here), so the phone list is known.
        cls.s = ProgramSession(PROGRAM, env={"HOME": cls.home, "XDG_CACHE_HOME": "", "XDG_DATA_HOME": "",
                                             "USBMUXD_SOCKET_ADDRESS": "UNIX:" + cls.home + "/no-usbmuxd",
                                             "ANDROID_ADB_SERVER_PORT": str(free_port())},
                               timeout=long_wait(40)).start()
        cls.s.set_script_timeout(long_wait())
        cls.s.wait_for("return !!window.__SWEEPIO__ && document.readyState === 'complete'")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_window_is_frameless_at_the_configured_size(self):
        self.assertFalse(self.s.invoke("plugin:window|is_decorated"))
        size = self.s.invoke("plugin:window|inner_size")
        self.assertEqual((size["width"], size["height"]), (1100, 760))
        self.assertEqual(self.s.title(), "Sweepio")

    def test_version_and_unknown_commands(self):
        self.assertEqual(self.s.execute_async("window.__SWEEPIO__.app.getVersion().then(arguments[0])"), "1.0.0")
        with self.assertRaises(InvokeError) as e:
            self.s.invoke("List_devices")
        self.assertEqual(e.exception.value, "Command List_devices not found")
        with self.assertRaises(InvokeError) as e:
            self.s.invoke("list_apps", {})
        self.assertEqual(e.exception.value,
                         "invalid args `udid` for command `list_apps`: command list_apps missing required key udid")

    def test_list_devices_without_phones_is_an_empty_list(self):
        # The iOS half fails (no usbmuxd) and the Android half finds nothing: no error.
        self.assertEqual(self.s.invoke("list_devices"), [])
        with self.assertRaises(InvokeError) as e:
            self.s.invoke("list_apps", {"udid": "no-such-phone"})
        self.assertTrue(e.exception.value.startswith("Socket("), e.exception.value)


def stand_ins(folder):
    """A folder for the front of PATH: an `xdg-open` that writes the "SigBlk:" and "SigIgn:" lines it
    began with to <folder>/opener-signals, and an `adb` that starts no server. The opener is Perl,
    which leaves the mask and the actions the tests look at as it finds them (it ignores SIGFPE
    itself); dash clears the mask, and Python ignores SIGPIPE and SIGXFSZ."""
    os.makedirs(folder)
    record = os.path.join(folder, "opener-signals")
    scripts = {
        "xdg-open": "#!/usr/bin/perl\n"
                    "open(my $in, '<', '/proc/self/status') or die;\n"
                    f"open(my $out, '>', '{record}.tmp') or die;\n"
                    "print $out grep { /^Sig(Blk|Ign):/ } <$in>;\n"
                    "close($out) or die;\n"
                    f"rename('{record}.tmp', '{record}') or die;\n",
        "adb": "#!/bin/sh\nexit 1\n",
    }
    for name, text in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)
    return record


def signal_bit(sig):
    return 1 << (sig - 1)


def program_env(home, bin_dir):
    return {"HOME": home, "XDG_CACHE_HOME": "", "XDG_DATA_HOME": "",
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + home + "/no-usbmuxd",
            "ANDROID_ADB_SERVER_PORT": str(free_port()), "PATH": bin_dir + ":" + os.environ.get("PATH", "")}


class Processes(unittest.TestCase):
    """The window blocks the signals that end a program, so that WebKit's helpers leave the close
    to it; what the program starts for itself gets the usual ones."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="sweepio-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.bin = os.path.join(self.home, "bin")
        self.record = stand_ins(self.bin)

    def opener_signals(self, program):
        """{"SigBlk": mask, "SigIgn": mask} of the store-link opener that `program` starts."""
        s = ProgramSession(program, env=program_env(self.home, self.bin), timeout=long_wait(40)).start()
        self.addCleanup(s.stop)
        s.set_script_timeout(long_wait())
        s.wait_for("return !!window.__SWEEPIO__ && document.readyState === 'complete'")
        self.assertIsNone(s.invoke("open_store", {"url": "https://apps.apple.com/app/id0"}))
        deadline = time.monotonic() + long_wait()
        while not os.path.exists(self.record):
            self.assertLess(time.monotonic(), deadline, "the opener never ran")
            time.sleep(0.02)
        with open(self.record) as f:
            return {key: int(value, 16) for key, value in (line.split(":") for line in f)}

    def test_the_store_link_opener_starts_with_no_signal_blocked_or_ignored(self):
        """GTK ignores SIGPIPE for the program; the opener gets it and SIGXFSZ at their default
        action, so a command in it that writes to a closed pipe ends."""
        masks = self.opener_signals(PROGRAM)
        self.assertEqual(masks["SigBlk"], 0)
        for sig in (signal.SIGPIPE, signal.SIGXFSZ):
            self.assertEqual(masks["SigIgn"] & signal_bit(sig), 0, f"{sig.name} ignored: {masks['SigIgn']:x}")

    def test_a_signal_the_program_began_with_ignored_stays_ignored_for_the_opener(self):
        """As `nohup` starts a program with SIGHUP ignored. (Under the driver the program begins with
        none of the three ignored: a shell in between ignores them.)"""
        wrapper = os.path.join(self.home, "start", os.path.basename(PROGRAM))
        os.makedirs(os.path.dirname(wrapper))
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\ntrap '' HUP PIPE XFSZ\nexec {os.path.abspath(PROGRAM)} \"$@\"\n")
        os.chmod(wrapper, stat.S_IRWXU)
        masks = self.opener_signals(wrapper)
        for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGXFSZ):
            self.assertNotEqual(masks["SigIgn"] & signal_bit(sig), 0, f"{sig.name} not ignored: {masks['SigIgn']:x}")

    def test_a_signal_to_the_whole_group_takes_the_close_road(self):
        """The program's task pool begins before the window blocks the signals; a signal that one
        of its threads takes ends the program through its close all the same."""
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([PROGRAM], env={**os.environ, **program_env(self.home, self.bin)},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    deadline = time.monotonic() + long_wait()
                    while not window_shown("Sweepio"):
                        self.assertIsNone(p.poll(), "the program ended before its window showed")
                        self.assertLess(time.monotonic(), deadline, "the window never showed")
                        time.sleep(0.05)
                    helpers = descendants(p.pid)
                    os.killpg(p.pid, sig)
                    self.assertEqual(p.wait(long_wait()), 0)
                    # Blocked, the signal left them to the close: they end after the program.
                    self.assertEqual([pid for pid in helpers if not wait_gone(pid, long_wait())], [])
                finally:
                    stop_group(p)




if __name__ == "__main__":
    unittest.main(verbosity=2)
