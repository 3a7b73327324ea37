"""The fake phone's reading of a command line into words, against the system's POSIX shell
(/bin/sh): the same words for every line it models, and a refusal for the lines it does not.

Run: python3 testkit/tests/fake_shell_words_test.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import fake_adb_phone  # noqa: E402
from patience import long_wait  # noqa: E402

# Set for both readers; every other name is unset. None of them is one the shell sets itself.
VARIABLES = {"Inner": "VALUE", "TWO": "1 2", "LEAD": " 1", "TRAIL": "1 ", "LINES": "a\nb",
             "GLOB": "*"}

# Lines that both readers take, and the words the shell makes of them.
MODELLED = [
    # The activity that reached the phone unquoted, and quoted.
    "am start com.x/com.x.ui.Main$Inner",
    "am start com.x/com.x.ui.Main$Unset",
    "am start 'com.x/com.x.ui.Main$Inner'",
    "stat -- '/sdcard/it'\\''s; reboot'",
    "cmd package 'uninstall' --user 10 com.example.app",
    "$Unset", "$Unset\"\"", "$Unset''", "${Unset}a", "\"$Unset\"", "a$Unset b",
    "$Inner", "${Inner}", "a${Inner}b", "\"$Inner\"", "\"${Inner}x\"", "'$Inner'", "'${Inner}'",
    "$Inner_x", "${Inner}_x", "$Inner.x", "$Inner-x", "\u00e9$Inner",
    "\\$Inner", "\"\\$Inner\"", "\\${Inner}", "a\\$Inner",
    "$TWO", "\"$TWO\"", "a${TWO}b", "$TWO$TWO", "\"$TWO\"$TWO", "$LEAD", "\"\"$LEAD",
    "$TRAIL\"\"", "$TRAIL''", "$LINES", "\"$LINES\"",
    "$", "a$", "$/", "\"$\"", "$'x'", "$\"x\"", "$ x", "a$.b",
    "x\\ y", "\"a\\b\"", "\"\\\\\"", "\"\\\"\"", "'\\'", "a\\", "a\\\nb", "\"a\\\nb\"",
    "", "  lead  trail  ", "tab\there", "\"new\nline\"", "'semi;colon'", "\"pipe|amp&\"",
    "'it'\\''s'", "'a'\"b\"c", "\"*\" '?' \\[", "a=b", "\"~\"", "\\#",
]

# Lines using what the fake does not model: it refuses them rather than guess.
REFUSED = [
    "$(reboot)", "`reboot`", "\"`x`\"", "\"$(x)\"", "a;b", "a|b", "a&b", "a>b", "a<b", "(a)",
    "a\nb", "${Inner:-y}", "${#Inner}", "${}", "${", "${Inner", "\"a", "'a", "$1", "$?", "$$",
    "$@", "$*", "$#", "$!", "$-", "\"$0\"", "*", "a?", "[a]", "~", "~/x", "#x", "a #b", "$GLOB",
]


def shell_words(line, cwd):
    """The words /bin/sh makes of `line`, NUL-terminated each."""
    script = 'eval "set -- $1" && for w in "$@"; do printf "%s\\0" "$w"; done'
    run = subprocess.run(["/bin/sh", "-c", script, "sh", line], env=VARIABLES, cwd=cwd,
                         capture_output=True, timeout=long_wait())
    if run.returncode != 0:
        raise AssertionError("/bin/sh refused %r: %s" % (line, run.stderr.decode()))
    return run.stdout.decode().split("\0")[:-1]


class FakeShellWords(unittest.TestCase):
    def test_the_words_are_the_shells(self):
        # An empty folder, so that no pattern could have matched a file.
        with tempfile.TemporaryDirectory() as empty:
            for line in MODELLED:
                with self.subTest(line=line):
                    self.assertEqual(fake_adb_phone.shell_words(line, VARIABLES),
                                     shell_words(line, empty))

    def test_what_is_not_modelled_is_refused(self):
        for line in REFUSED:
            with self.subTest(line=line):
                with self.assertRaises(fake_adb_phone.ShellSyntax):
                    fake_adb_phone.shell_words(line, VARIABLES)

    def test_the_phones_shell_has_no_variables(self):
        self.assertEqual(fake_adb_phone.shell_words("am start com.x/com.x.ui.Main$Inner"),
                         ["am", "start", "com.x/com.x.ui.Main"])


if __name__ == "__main__":
    unittest.main()
