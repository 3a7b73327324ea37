"""End-to-end: the real program (build/src/sweepio) in a window under Xvfb, through the harness.

Run: xvfb-run -a /usr/bin/python3 program_test.py   (SWEEPIO_PROGRAM names the program)
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("SWEEPIO_SOURCE_DIR", "../.."), "testkit"))
from patience import long_wait  # noqa: E402
from webdriver import InvokeError, ProgramSession, free_port  # noqa: E402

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
