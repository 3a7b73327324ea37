"""End-to-end: the real program (build/src/sweepio) in a window under Xvfb, through the harness.

Run: xvfb-run -a /usr/bin/python3 program_test.py   (SWEEPIO_PROGRAM names the program)
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("SWEEPIO_SOURCE_DIR", "../.."), "testkit"))
from webdriver import InvokeError, ProgramSession  # noqa: E402

PROGRAM = os.environ.get("SWEEPIO_PROGRAM", "sweepio")


class Program(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="sweepio-e2e-")
        cls.s = ProgramSession(PROGRAM, env={"HOME": cls.home, "XDG_CACHE_HOME": "", "XDG_DATA_HOME": ""},
                               timeout=40).start()
        cls.s.set_script_timeout(30)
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

    def test_list_devices_answers_an_array_or_a_text(self):
        try:
            phones = self.s.invoke("list_devices")
            self.assertIsInstance(phones, list)
        except InvokeError as e:
            self.assertIsInstance(e.value, str)


if __name__ == "__main__":
    unittest.main(verbosity=2)
