#!/usr/bin/env python3
"""CPU of the window at rest on a machine without a GPU.

Starts the real program on a private Xvfb display (no GPU: WebKit renders WebGL in Mesa's
software renderer), with no phone reachable, and sums the user and system CPU time of the
program's process tree (the program and its WebKit processes) over the first SECONDS after start.
The X server's own CPU is reported apart. Several runs one after another; min/median/max.

Run: python3 ui/bench/window_cpu.py [--program build/src/sweepio] [--seconds 60] [--runs 3]
"""
import argparse
import os
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "testkit"))
from private_display import private_display  # noqa: E402
TICK = os.sysconf("SC_CLK_TCK")


def children_of():
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        out.setdefault(int(fields[1]), []).append(int(name))
    return out


def cpu_seconds(pid):
    """User + system time of pid and of its reaped children, in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rfind(")") + 2:].split()
    # utime, stime, cutime, cstime are fields 14-17 of stat(5); fields[0] here is field 3.
    return sum(int(x) for x in fields[11:15]) / TICK


def tree(root):
    kids = children_of()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_run(program, seconds, screen):
    with private_display(["-screen", "0", screen]) as (x, opens):
        return run_on(x, opens, program, seconds)


def run_on(x, opens, program, seconds):
    home = tempfile.mkdtemp(prefix="sweepio-cpu-")
    empty = os.path.join(home, "bin")
    os.makedirs(empty)
    env = {
        **opens, "HOME": home, "XDG_RUNTIME_DIR": home,
        "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        # No phone: nothing answers on these ports, and no adb program is found to start a server.
        "USBMUXD_SOCKET_ADDRESS": "127.0.0.1:%d" % closed_port(),
        "ANDROID_ADB_SERVER_PORT": str(closed_port()),
        "PATH": empty,
    }
    x_before = cpu_seconds(x.pid)
    app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(seconds)
        pids = tree(app.pid)
        used = sum(cpu_seconds(p) for p in pids)
        x_used = cpu_seconds(x.pid) - x_before
        if app.poll() is not None:
            raise RuntimeError("the program ended early (exit %s)" % app.returncode)
    finally:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        subprocess.run(["rm", "-rf", home])
    return used, x_used, len(pids)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", default=os.path.join(SOURCE, "build", "src", "sweepio"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--screen", default="1600x1200x24")
    a = ap.parse_args()
    print("command: python3 %s --program %s --seconds %g --runs %d --screen %s" % (
        shlex.quote(os.path.relpath(__file__)), shlex.quote(a.program), a.seconds, a.runs, a.screen))
    tree_s, x_s = [], []
    for i in range(a.runs):
        used, x_used, n = one_run(a.program, a.seconds, a.screen)
        tree_s.append(used)
        x_s.append(x_used)
        print("run %d: process tree %.2f CPU-s (%d processes), Xvfb %.2f CPU-s, over %g s" % (
            i + 1, used, n, x_used, a.seconds), flush=True)

    def mmm(v):
        return "min %.2f median %.2f max %.2f" % (min(v), statistics.median(v), max(v))
    print("process tree CPU-s in the first %g s: %s" % (a.seconds, mmm(tree_s)))
    print("Xvfb CPU-s in the same time:         %s" % mmm(x_s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
