"""Drive the real program (or any WebKitGTK host of ours) through Debian's WebKitWebDriver.

Use (Python 3 standard library only; run under a display, e.g. testkit/private_display.py):

    import sys; sys.path.insert(0, "<source>/testkit")
    from webdriver import ProgramSession

    with ProgramSession("/path/to/build/src/sweepio", env={"HOME": tmp_home}) as s:
        s.wait_for("return !!window.__SWEEPIO__ && document.readyState === 'complete'")
        phones = s.invoke("list_devices")               # the bridge's invoke; raises on rejection
        s.execute("return document.title")             # synchronous script, returns its value
        s.execute_async("const done = arguments[arguments.length - 1]; setTimeout(() => done(7), 10)")
        s.click(s.find("#refresh"))                    # CSS selector -> element, then a click
        png = s.screenshot()                           # PNG bytes of the page
        s.pid                                          # the program's process id

`ProgramSession` starts WebKitWebDriver on a free loopback port, creates a session whose browser
is the given program (started by the driver with SWEEPIO_AUTOMATION=1, which makes the host
hand window "main"'s web view to the driver), and on exit deletes the session (the window
closes, the program ends) and stops the driver. `InvokeError` carries a rejected command's error
value. Every wait is bounded: a step that takes longer than `timeout` seconds (the patience
setting's long wait unless given, testkit/patience.py) raises `TimeoutError`.
`start_openbox()` starts a window manager on the current display for tests of minimise and
maximise, and `process_tree_pss_kib(pid)` measures a process and its descendants; `xtest_drag` presses and
moves the real X pointer (for drag regions, which the window manager must see).
"""

import base64
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import time

from patience import long_wait

__all__ = ["ProgramSession", "InvokeError", "WebDriverError", "start_openbox", "xtest_drag",
           "process_tree_pss_kib", "descendants", "free_port", "wait_gone"]

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(RuntimeError):
    pass


class InvokeError(RuntimeError):
    """A command rejected by the host: `value` is the error exactly as the page received it."""

    def __init__(self, value):
        super().__init__(repr(value))
        self.value = value


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid):
    """The ids of every process below `pid` (children, grandchildren, ...)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def process_tree_pss_kib(pid):
    """Proportional set size of `pid` and all its descendants, in KiB."""
    total = 0
    for p in [pid] + descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def start_openbox(timeout=None):
    """Starts openbox on $DISPLAY and waits until it manages windows; returns the process."""
    proc = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + (timeout or long_wait())
    while time.monotonic() < deadline:
        probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                               capture_output=True, text=True)
        if "window id" in probe.stdout:
            return proc
        time.sleep(0.05)
    proc.kill()
    raise TimeoutError("openbox did not start")


def xtest_drag(x0, y0, x1, y1, steps=20, hold=0.3):
    """Presses the primary button at (x0, y0) on $DISPLAY, moves to (x1, y1) and releases, as
    real X input (XTest), so the window manager sees it too. False when libXtst is missing."""
    import ctypes
    import ctypes.util
    try:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    except OSError:
        return False
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    try:
        xtst.XTestFakeMotionEvent(display, -1, int(x0), int(y0), 0)
        x11.XFlush(display)
        time.sleep(0.05)
        xtst.XTestFakeButtonEvent(display, 1, 1, 0)
        x11.XFlush(display)
        time.sleep(hold)
        for i in range(1, steps + 1):
            xtst.XTestFakeMotionEvent(display, -1, int(x0 + (x1 - x0) * i / steps),
                                      int(y0 + (y1 - y0) * i / steps), 0)
            x11.XFlush(display)
            time.sleep(0.02)
        time.sleep(0.1)
        xtst.XTestFakeButtonEvent(display, 1, 0, 0)
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)
    return True


class _Client:
    def __init__(self, port, timeout):
        self.port = port
        self.timeout = timeout

    def request(self, method, path, body=None, timeout=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout or self.timeout)
        try:
            data = None if body is None else json.dumps(body)
            headers = {"Content-Type": "application/json"} if data is not None else {}
            try:
                conn.request(method, path, body=data, headers=headers)
                resp = conn.getresponse()
                raw = resp.read()
            except socket.timeout as e:
                raise TimeoutError(f"WebDriver {method} {path} took too long") from e
            payload = json.loads(raw) if raw else {}
            value = payload.get("value") if isinstance(payload, dict) else None
            if resp.status >= 400:
                if isinstance(value, dict):
                    raise WebDriverError(f"{value.get('error')}: {value.get('message')}")
                raise WebDriverError(f"HTTP {resp.status}: {raw[:200]!r}")
            return value
        finally:
            conn.close()


class ProgramSession:
    def __init__(self, binary, env=None, timeout=None, driver="WebKitWebDriver", args=()):
        self.binary = os.path.abspath(binary)
        self.timeout = timeout or long_wait()
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.env["SWEEPIO_AUTOMATION"] = "1"
        self.driver_path = shutil.which(driver) or driver
        self.args = list(args)
        self.driver = None
        self.session = None
        self.client = None
        self._log = None
        self._log_text = ""

    # -- life cycle --

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        port = free_port()
        # The driver's and the program's output go to a file: a pipe nobody reads could fill
        # and stall them. `log()` reads it back for a failing test's message.
        import tempfile
        self._log = tempfile.TemporaryFile()
        self.driver = subprocess.Popen([self.driver_path, f"--port={port}"], env=self.env,
                                       stdout=self._log, stderr=self._log,
                                       start_new_session=True)
        self.client = _Client(port, self.timeout)
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                self.client.request("GET", "/status", timeout=2)
                break
            except (ConnectionError, OSError, WebDriverError):
                if time.monotonic() > deadline or self.driver.poll() is not None:
                    self.stop()
                    raise TimeoutError("WebKitWebDriver did not start")
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": self.args}}}}
        value = self.client.request("POST", "/session", caps)
        self.session = value["sessionId"]
        return self

    def stop(self):
        if self.session is not None:
            try:
                self.client.request("DELETE", f"/session/{self.session}")
            except Exception:
                pass
            self.session = None
        if self.driver is not None:
            program = self._program_pid()
            if self.driver.poll() is None:
                try:
                    os.killpg(self.driver.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    self.driver.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(self.driver.pid, signal.SIGKILL)
                    self.driver.wait(5)
            if program:
                wait_gone(program, self.timeout)
            self.driver = None
        if self._log is not None:
            self._log.seek(0)
            self._log_text = self._log.read().decode(errors="replace")
            self._log.close()
            self._log = None

    def _program_pid(self):
        if self.driver is None:
            return None
        target = os.path.basename(self.binary)[:15]
        for p in descendants(self.driver.pid):
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().strip() == target:
                        return p
            except OSError:
                pass
        return None

    def log(self):
        """What the driver and the program wrote so far."""
        if self._log is None:
            return self._log_text
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    @property
    def pid(self):
        return self._program_pid()

    def close_window(self):
        """Closes window "main" through the bridge, as the page's close button does."""
        try:
            self.execute("window.__SWEEPIO__.window.close(); return true;")
        except WebDriverError:
            pass  # the view may go before the driver has its answer

    def wait_exit(self, timeout=None):
        """Waits until the program has ended (after its window closed)."""
        pid = self._program_pid()
        if pid:
            wait_gone(pid, timeout or self.timeout)

    # -- commands --

    def _s(self, method, path, body=None, timeout=None):
        return self.client.request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self._s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._s("POST", "/execute/async", {"script": script, "args": list(args)})

    def set_script_timeout(self, seconds):
        self._s("POST", "/timeouts", {"script": int(seconds * 1000)})

    def wait_for(self, script, timeout=None, interval=0.05):
        """Polls a synchronous script until it returns a true value; returns that value."""
        deadline = time.monotonic() + (timeout or self.timeout)
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.execute(script)
                if last:
                    return last
            except WebDriverError:
                pass
            time.sleep(interval)
        raise TimeoutError(f"condition not met: {script} (last value {last!r})")

    def invoke(self, command, args=None):
        """The page's invoke through the bridge: the result, or InvokeError with the rejection."""
        answer = self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__SWEEPIO__.invoke(arguments[0], arguments[1]).then("
            "  (value) => done({ok: true, value}), (error) => done({ok: false, error}));",
            command, args if args is not None else {})
        if answer.get("ok"):
            return answer.get("value")
        raise InvokeError(answer.get("error"))

    def find(self, css):
        value = self._s("POST", "/element", {"using": "css selector", "value": css})
        return value[ELEMENT_KEY]

    def click(self, element):
        self._s("POST", f"/element/{element}/click", {})

    def actions(self, actions):
        self._s("POST", "/actions", {"actions": actions})

    def screenshot(self):
        return base64.b64decode(self._s("GET", "/screenshot"))

    def url(self):
        return self._s("GET", "/url")

    def title(self):
        return self._s("GET", "/title")


def window_shown(title):
    """Whether the X server shows a window of that title."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return f'"{title}"' in tree


def stop_group(p):
    """Ends whatever is left of a program's session (its WebKit processes among it)."""
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()


def wait_gone(pid, timeout, interval=0.05):
    """True once process `pid` has ended (gone, or a zombie its parent has not reaped yet);
    False when it still runs after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not os.path.exists(f"/proc/{pid}"):
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(interval)
    return False
