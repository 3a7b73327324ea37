"""Runs a command on an X display of its own: a private Xvfb that only this command's cookie opens.

Use: python3 private_display.py [--server-args "-screen 0 1600x1200x24"] command [args...]

The window suites run side by side. `xvfb-run -a` picks its display number by looking for a free
lock file and only then starts the server, so two of them starting together can pick the same
number: one command then talks to the other's server and is refused ("Authorization required").
Here the server picks its own number (-displayfd), which it does atomically, and tells us which.
And it never resets: a server that resets when its last client leaves drops, without a word, a
client that connects meanwhile, so a test polling the display could make the program fail to
open it.

The command's exit status is this script's (77, a test's "skipped", passes through); 1 when the
display never came up.
"""

import contextlib
import ctypes
import os
import secrets
import select
import shlex
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from patience import long_wait  # noqa: E402

PR_SET_PDEATHSIG = 1


def die_with_parent():
    # A wrapper killed outright (a test's time-out) must not leave its server behind.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def write_cookie(path, display, cookie):
    # The server loads every cookie of its -auth file whatever the display number; the client
    # looks one up by number, so the file gets a second entry once the number is known.
    subprocess.run(["xauth", "-q", "-f", path, "add", display, "MIT-MAGIC-COOKIE-1", cookie],
                   check=True, stdout=subprocess.DEVNULL)


def read_display_number(fd):
    """The number the server writes on `fd` once it listens, or None if it stopped first."""
    text = b""
    while not text.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], long_wait())
        if not ready:
            return None
        piece = os.read(fd, 64)
        if not piece:
            return None
        text += piece
    number = text.strip()
    return number.decode() if number.isdigit() else None


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=long_wait())
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@contextlib.contextmanager
def private_display(server_args=()):
    """A running private Xvfb: yields (server process, the DISPLAY and XAUTHORITY that open it).

    Raises RuntimeError, with the server's own words, when it never comes up.
    """
    with tempfile.TemporaryDirectory(prefix="private-display.") as folder:
        auth = os.path.join(folder, "Xauthority")
        open(auth, "w").close()
        cookie = secrets.token_hex(16)
        write_cookie(auth, ":0", cookie)
        with open(os.path.join(folder, "server.log"), "w+") as log:
            number_read, number_written = os.pipe()
            server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(number_written), "-auth", auth, "-nolisten", "tcp",
                 "-noreset"] + list(server_args),
                pass_fds=[number_written], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=die_with_parent)
            os.close(number_written)
            try:
                number = read_display_number(number_read)
                if number is None:
                    log.seek(0)
                    raise RuntimeError(log.read() + "private_display: Xvfb did not start")
                display = ":" + number
                write_cookie(auth, display, cookie)
                yield server, {"DISPLAY": display, "XAUTHORITY": auth}
            finally:
                os.close(number_read)
                stop(server)


def main(argv):
    server_args = []
    if len(argv) >= 2 and argv[0] == "--server-args":
        server_args = shlex.split(argv[1])
        argv = argv[2:]
    if not argv:
        print("usage: private_display.py [--server-args ARGS] command [args...]", file=sys.stderr)
        return 2
    try:
        with private_display(server_args) as (_server, opens):
            env = dict(os.environ, **opens)
            env.pop("WAYLAND_DISPLAY", None)
            command = subprocess.Popen(argv, env=env)

            def pass_on(signum, _frame):
                command.send_signal(signum)

            for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(signum, pass_on)
            try:
                return command.wait()
            finally:
                stop(command)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
