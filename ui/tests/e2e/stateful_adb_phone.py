#!/usr/bin/python3
"""The fake Android phone of testkit/fake_adb_phone.py, with a package manager that remembers.

Same arguments as fake_adb_phone.py, plus --uninstalled FILE. A successful "pm uninstall PKG"
(one whose table entry answers "Success") takes PKG's line out of "pm list packages -3 -f" for
every later connection, and appends PKG to FILE, so a test can ask the phone what it lost.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testkit"))
import fake_adb_phone  # noqa: E402

LIST = "pm list packages -3 -f"
UNINSTALL = "pm uninstall "


def uninstalled_log():
    if "--uninstalled" not in sys.argv:
        return None
    at = sys.argv.index("--uninstalled")
    path = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    return path


LOG = uninstalled_log()


class StatefulPhone(fake_adb_phone.Phone):
    def serve_command(self, stream, command, reply, v2):
        if command.startswith(UNINSTALL) and reply and reply.get("stdout", "").startswith("Success"):
            package = command[len(UNINSTALL):]
            listing = self.commands.get(LIST)
            if listing is not None:
                kept = [line for line in listing.get("stdout", "").split("\n")
                        if not line.endswith("=" + package)]
                listing["stdout"] = "\n".join(kept)
            if LOG:
                with open(LOG, "a") as f:
                    f.write(package + "\n")
        return super().serve_command(stream, command, reply, v2)


fake_adb_phone.Phone = StatefulPhone

if __name__ == "__main__":
    fake_adb_phone.main()
