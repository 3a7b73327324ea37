"""The host in a real window under Xvfb (with openbox), driven through WebKitWebDriver.

Run: python3 testkit/private_display.py /usr/bin/python3 window_test.py   (HOST_TEST_APP names host_test_app)
"""

import contextlib
import errno
import http.server
import json
import os
import pwd
import shutil
import signal
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.environ.get("SWEEPIO_SOURCE_DIR", "../.."), "testkit"))
from patience import long_wait, patience_factor  # noqa: E402
from webdriver import (InvokeError, ProgramSession, descendants, start_openbox, stop_group,  # noqa: E402
                       wait_gone, window_shown, xtest_drag)

APP = os.environ.get("HOST_TEST_APP", "host_test_app")
WM = None


def setUpModule():
    global WM
    if shutil.which("openbox"):
        WM = start_openbox()


def tearDownModule():
    if WM is not None:
        WM.terminate()
        WM.wait(long_wait())


class Outside:
    """A loopback HTTP server that records every request: the page must never reach it."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                body = b"\x89PNG\r\n\x1a\n" if self.path.endswith(".png") else b"hello"
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def new_home():
    return tempfile.mkdtemp(prefix="host-window-")


def start(home, env=None, program=APP):
    s = ProgramSession(program, env={"HOME": home, "XDG_CACHE_HOME": "", "XDG_DATA_HOME": "", **(env or {})}).start()
    s.set_script_timeout(long_wait())
    s.wait_for("return !!window.__SWEEPIO__ && document.readyState === 'complete'")
    return s


def decode_png(data):
    """(width, height, rows of RGB(A) tuples) for 8-bit RGB/RGBA PNGs."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    assert depth == 8 and color in (2, 6)
    bpp = 4 if color == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


class Channel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = new_home()
        cls.s = start(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def page(self, body, *args):
        """Runs an async script body with `done` bound; returns what it passes to done."""
        return self.s.execute_async(
            "const done = arguments[arguments.length - 1]; const h = window.__SWEEPIO__;" + body, *args)

    def test_round_trip_keeps_the_json_value(self):
        value = {"text": "héllo “quoted” \u2028 <b>", "n": 9007199254740991, "neg": -2.5, "list": [1, None, True],
                 "nested": {"a": []}}
        self.assertEqual(self.s.invoke("echo", value), value)
        self.assertEqual(self.s.invoke("echo"), {})

    def test_late_replies_from_other_threads_each_reach_their_call(self):
        # Gaps of a second or more between the replies, so that a busy machine's delays do not
        # reorder them.
        delays = [ms * patience_factor() for ms in (2400, 100, 1200)]
        got = self.page("""
            const order = [];
            Promise.all(arguments[0].map((ms) =>
              h.invoke('late', {ms}).then((v) => { order.push(ms); return v; })))
              .then((values) => done({values, order}), (e) => done({error: e}));
        """, delays)
        self.assertEqual(got["values"], [{"late": True}] * 3)
        self.assertEqual(got["order"], sorted(delays))

    def test_error_reply_rejects_with_a_plain_string(self):
        got = self.page("h.invoke('fail', {}).then(() => done('resolved'), (e) => done([typeof e, e]));")
        self.assertEqual(got, ["string", "it failed"])

    def test_names_that_are_not_commands_are_not_found(self):
        for name in ["nope", "Echo", "echo ", "ech", ""]:
            with self.assertRaises(InvokeError) as e:
                self.s.invoke(name)
            self.assertEqual(e.exception.value, f"Command {name} not found")

    def test_argument_errors_and_dropped_answers(self):
        with self.assertRaises(InvokeError) as e:
            self.s.invoke("need_udid", {})
        self.assertEqual(e.exception.value, "invalid args `udid` for command `need_udid`: "
                                            "command need_udid missing required key udid")
        self.assertEqual(self.s.invoke("need_udid", {"udid": "adb:s:1"}), "adb:s:1")
        with self.assertRaises(InvokeError) as e:
            self.s.invoke("drop")
        self.assertEqual(e.exception.value, "command drop ended without an answer")
        with self.assertRaises(InvokeError) as e:
            self.s.invoke("throw")
        self.assertEqual(e.exception.value, "command throw failed: boom")
        self.assertEqual(self.s.invoke("echo", {"after": 1}), {"after": 1})

    def test_deep_or_odd_messages_from_a_page_script_are_refused_and_the_program_runs_on(self):
        """A script that posts on the channel past the bridge gets the channel's error answers."""
        got = self.page("""
            const channel = window.webkit.messageHandlers.sweepio;
            const deep = '['.repeat(50000) + ']'.repeat(50000);
            const messages = [
              JSON.stringify({kind: 'invoke', cmd: 'echo', args: deep}),
              JSON.stringify({kind: 'invoke', cmd: 'plugin:event|emit',
                              args: '{"event":"x","payload":' + deep + '}'}),
              '{"kind":"invoke","cmd":"echo","args":' + deep + '}',
              '{"kind":5}',
            ];
            Promise.all(messages.map((m) => channel.postMessage(m).then((r) => JSON.parse(r), String)))
              .then(done);
        """)
        self.assertEqual(got, [
            {"ok": False, "error": "malformed arguments for command echo: nested deeper than 256 levels"},
            {"ok": False, "error": "malformed arguments for command plugin:event|emit: "
                                   "nested deeper than 256 levels"},
            {"ok": False, "error": "malformed bridge message: nested deeper than 256 levels"},
            {"ok": False, "error": "malformed bridge message"},
        ])
        self.assertEqual(self.s.invoke("echo", {"after": "deep"}), {"after": "deep"})

    def test_events_reach_every_handler_once_in_order(self):
        got = self.page("""
            const a = [], b = [];
            Promise.all([h.listen('tick', (p) => a.push(p.i)), h.listen('tick', (p) => b.push(p.i))])
              .then(() => h.invoke('emit', {event: 'tick', count: 500}))
              .then(() => { const wait = () => a.length >= 500 && b.length >= 500
                              ? setTimeout(() => done({a, b}), 100) : setTimeout(wait, 10); wait(); });
        """)
        self.assertEqual(got["a"], list(range(500)))
        self.assertEqual(got["b"], list(range(500)))

    def test_events_sent_before_the_page_listens_are_held(self):
        got = self.page("""
            const seen = [];
            h.listen('early', (p) => seen.push(p.i));
            const wait = () => seen.length >= 3 ? setTimeout(() => done(seen), 100) : setTimeout(wait, 10);
            wait();
        """)
        self.assertEqual(got, [0, 1, 2])

    def test_version_and_one_bridge_object(self):
        self.assertEqual(self.page("h.app.getVersion().then(done, done);"), "1.0.0")
        self.assertEqual(self.s.invoke("plugin:app|host_version"), "1.0.0")
        # The host places its bridge and the inlet of its events in the page, nothing more: the
        # window's own globals, less those of a frame the bridge is not placed in (and the test
        # page's own StorageStack), are those two.
        placed = self.page("""
            const frame = document.createElement('iframe');
            frame.onload = () => {
              const bare = new Set(Object.getOwnPropertyNames(frame.contentWindow));
              const own = Object.getOwnPropertyNames(window)
                .filter((name) => !bare.has(name) && !/^[0-9]+$/.test(name) && name !== 'StorageStack');
              frame.remove();
              done(own.sort());
            };
            frame.src = 'about:blank';
            document.body.appendChild(frame);
        """)
        self.assertEqual(placed, ["__SWEEPIO_RECEIVE__", "__SWEEPIO__"])

    def test_setup_hook_ran_with_the_window(self):
        report = self.s.invoke("setup_report")
        self.assertEqual(report["has_main"], True)
        self.assertEqual(report["decorations"], True)
        self.assertEqual(report["shadow"], True)
        self.assertEqual(report["cache_dir"], os.path.join(self.home, ".cache", "co.torvel.sweepio"))
        self.assertFalse(self.s.invoke("plugin:window|is_decorated"))

    def test_first_size_is_the_configured_one(self):
        size = self.s.invoke("plugin:window|inner_size")
        self.assertEqual((size["width"], size["height"]), (1100, 760))

    def test_window_changes_outside_the_grant_are_refused(self):
        for cmd, args in [("plugin:window|set_size", {"width": 300, "height": 300}),
                          ("plugin:window|set_title", {"value": "x"}),
                          ("plugin:window|set_position", {"x": 0, "y": 0}),
                          ("plugin:window|maximize", {}), ("plugin:window|hide", {}),
                          ("plugin:window|set_decorations", {"decorations": True})]:
            with self.assertRaises(InvokeError) as e:
                self.s.invoke(cmd, args)
            self.assertEqual(e.exception.value, f"{cmd} not allowed on window main")
        self.assertEqual(self.s.invoke("plugin:window|inner_size")["width"], 1100)

    # -- the security policy as WebKit applies it --

    def test_inline_script_is_refused(self):
        got = self.page("""
            let violation = null;
            document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            const wait = () => violation || window.__inlineRan
              ? done({ran: !!window.__inlineRan, violation}) : setTimeout(wait, 10);
            wait();
        """)
        self.assertFalse(got["ran"])
        self.assertTrue(got["violation"].startswith("script-src"), got)

    def test_outside_image_is_refused_and_data_image_loads(self):
        outside = Outside()
        try:
            got = self.page("""
                const load = (src) => new Promise((resolve) => {
                  const img = new Image();
                  img.onload = () => resolve('load'); img.onerror = () => resolve('error');
                  img.src = src;
                });
                Promise.all([load(arguments[0] + '/x.png'),
                  load('data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==')])
                  .then(done);
            """, outside.url)
            self.assertEqual(got, ["error", "load"])
            self.assertEqual(outside.requests, [])
        finally:
            outside.close()

    def test_fetch_to_another_origin_is_refused(self):
        outside = Outside()
        try:
            got = self.page("""
                fetch(arguments[0] + '/data').then((r) => done('fetched ' + r.status),
                                                  (e) => done('refused'));
            """, outside.url)
            self.assertEqual(got, "refused")
            self.assertEqual(outside.requests, [])
        finally:
            outside.close()

    def test_window_does_not_navigate_to_outside_addresses(self):
        outside = Outside()
        try:
            self.s.execute("window.open(arguments[0] + '/popup'); location.href = arguments[0] + '/away';",
                           outside.url)
            time.sleep(0.8)
            self.assertTrue(self.s.url().startswith("sweepio://localhost/"), self.s.url())
            self.assertEqual(outside.requests, [])
            self.assertEqual(self.s.invoke("echo", {"still": "here"}), {"still": "here"})
        finally:
            outside.close()

    def test_screenshot_shows_the_painted_page(self):
        width, height, rows = decode_png(self.s.screenshot())
        self.assertGreater(width, 500)
        colours = {px for row in rows[::8] for px in row[::8]}
        self.assertGreater(len(colours), 4, "the page looks blank")
        background = rows[height - 5][width // 2]
        self.assertTrue(all(abs(a - b) <= 3 for a, b in zip(background, (7, 7, 10))), background)
        # The headline's ember colour proves the style sheet and the page text were painted.
        self.assertTrue(any(r > 200 and 90 < g < 150 and b < 90 for row in rows[::2] for (r, g, b) in row[::2]))


@unittest.skipIf(not shutil.which("openbox"), "needs openbox for minimise and maximise")
class WindowButtons(unittest.TestCase):
    def setUp(self):
        self.home = new_home()
        self.s = start(self.home)

    def tearDown(self):
        self.s.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def wait_state(self, query, expected):
        deadline = time.monotonic() + long_wait()
        while time.monotonic() < deadline:
            if self.s.invoke(query) == expected:
                return
            time.sleep(0.05)
        self.fail(f"{query} never became {expected}")

    def test_toggle_maximise_minimise_and_close(self):
        time.sleep(0.3)  # let the window manager map the window first
        ex = self.s.execute_async
        ex("window.__SWEEPIO__.window.toggleMaximize().then(arguments[0])")
        self.wait_state("plugin:window|is_maximized", True)
        ex("window.__SWEEPIO__.window.toggleMaximize().then(arguments[0])")
        self.wait_state("plugin:window|is_maximized", False)
        ex("window.__SWEEPIO__.window.minimize().then(arguments[0])")
        self.wait_state("plugin:window|is_minimized", True)
        pid = self.s.pid
        self.assertIsNotNone(pid)
        self.s.close_window()
        self.assertTrue(wait_gone(pid, long_wait()), "the program outlived its window")

    def test_press_in_drag_region_moves_the_window(self):
        time.sleep(0.3)
        before = self.s.invoke("plugin:window|outer_position")
        origin = self.s.invoke("plugin:window|inner_position")
        rect = self.s.execute("const r = document.querySelector('.mark').getBoundingClientRect();"
                              "return [r.left + 5, r.top + r.height / 2];")
        x0, y0 = origin["x"] + rect[0], origin["y"] + rect[1]
        after = before
        # The press reaches the host through the page; on a loaded machine the button can be
        # up again before the host asks the window manager to move, so a still window gets one
        # more try (a drag region that does not drag fails both).
        for attempt in range(2):
            if not xtest_drag(x0, y0, x0 + 120, y0 + 80, hold=0.3 + attempt):
                self.skipTest("no XTest")
            deadline = time.monotonic() + (long_wait() if attempt else 3)
            moving = False
            while time.monotonic() < deadline:
                after = self.s.invoke("plugin:window|outer_position")
                if (after["x"] - before["x"], after["y"] - before["y"]) == (120, 80):
                    break
                if after != before and not moving:
                    moving = True  # let it arrive (once: a window stuck elsewhere must fail)
                    deadline = max(deadline, time.monotonic() + long_wait())
                time.sleep(0.05)
            if after != before:
                break
        self.assertEqual((after["x"] - before["x"], after["y"] - before["y"]), (120, 80))

    def test_press_outside_a_drag_region_does_not_drag(self):
        time.sleep(0.3)
        before = self.s.invoke("plugin:window|outer_position")
        origin = self.s.invoke("plugin:window|inner_position")
        rect = self.s.execute("const r = document.querySelector('h1').getBoundingClientRect();"
                              "return [r.left + 5, r.top + r.height / 2];")
        x0, y0 = origin["x"] + rect[0], origin["y"] + rect[1]
        if not xtest_drag(x0, y0, x0 + 120, y0 + 80):
            self.skipTest("no XTest")
        time.sleep(0.5)
        self.assertEqual(self.s.invoke("plugin:window|outer_position"), before)

    def test_double_press_in_drag_region_toggles_maximise(self):
        mark = self.s.find(".mark")
        self.s.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                         "actions": [{"type": "pointerMove", "origin": {
                             "element-6066-11e4-a52e-4f735466cecf": mark}, "x": 0, "y": 0},
                                     {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                                     {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}])
        self.wait_state("plugin:window|is_maximized", True)


SOURCE = os.environ.get("SWEEPIO_SOURCE_DIR", "../..")


@unittest.skipIf(not os.path.exists(os.path.join(SOURCE, "ui", "index.html")), "the page is not in ui/ yet")
class RealPage(unittest.TestCase):
    """The program's own embedded page runs under its policy: its three scripts are admitted by
    the hashes computed at build time, its style sheets, fonts and picture are served."""

    def test_embedded_page_runs_its_scripts(self):
        home = new_home()
        try:
            s = ProgramSession(APP, env={"HOME": home, "HOST_TEST_REAL_PAGE": "1"}).start()
            try:
                s.set_script_timeout(long_wait())
                s.wait_for("return document.readyState === 'complete'")
                self.assertEqual(s.wait_for("const v = document.getElementById('version');"
                                            "return v && v.textContent === '1.0.0' && v.textContent"), "1.0.0")
                self.assertEqual(s.execute("return typeof window.StorageStack"), "function")
                fonts = s.execute_async("const done = arguments[0]; document.fonts.ready.then(() =>"
                                        " done([...document.fonts].filter((f) => f.status === 'loaded').length));")
                self.assertGreater(fonts, 0)
                picture = s.execute_async("const done = arguments[0]; const i = new Image();"
                                          "i.onload = () => done(i.naturalWidth); i.onerror = () => done(0);"
                                          "i.src = 'bg.jpg';")
                self.assertGreater(picture, 0)
            finally:
                s.stop()
        finally:
            shutil.rmtree(home, ignore_errors=True)


def _x11():
    import ctypes
    import ctypes.util
    try:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    except OSError:
        return None
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    return ctypes, x11, xtst


def shown_popups():
    """Ids of the mapped override-redirect windows on the screen (menus, tooltips)."""
    ctypes, x11, _ = _x11()

    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                    ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                    ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                    ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                    ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                    ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                    ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    display = x11.XOpenDisplay(None)
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children = ctypes.POINTER(ctypes.c_ulong)()
    count = ctypes.c_uint()
    x11.XQueryTree(display, x11.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                   ctypes.byref(children), ctypes.byref(count))
    shown = set()
    for i in range(count.value):
        a = Attributes()
        if x11.XGetWindowAttributes(display, children[i], ctypes.byref(a)) and \
                a.map_state == 2 and a.override_redirect and a.width > 8 and a.height > 8:
            shown.add(children[i])
    if children:
        x11.XFree(children)
    x11.XCloseDisplay(display)
    return shown


def xtest_click(x, y, button):
    ctypes, x11, xtst = _x11()
    display = x11.XOpenDisplay(None)
    xtst.XTestFakeMotionEvent(display, -1, int(x), int(y), 0)
    xtst.XTestFakeButtonEvent(display, button, 1, 0)
    xtst.XTestFakeButtonEvent(display, button, 0, 30)
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def xtest_pointer_away():
    ctypes, x11, xtst = _x11()
    display = x11.XOpenDisplay(None)
    xtst.XTestFakeMotionEvent(display, -1, 0, 0, 0)
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def xtest_escape():
    ctypes, x11, xtst = _x11()
    display = x11.XOpenDisplay(None)
    code = x11.XKeysymToKeycode(display, 0xFF1B)
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class MenusAndDrops(unittest.TestCase):
    """Nothing outside the page may reload or replace it: a reload mid-run drops its state."""

    def setUp(self):
        if _x11() is None:
            self.skipTest("no XTest")
        # The next test's window must not open under a pointer left on this one's page.
        self.addCleanup(xtest_pointer_away)

    def start(self, env=None):
        home = new_home()
        self.addCleanup(shutil.rmtree, home, True)
        s = ProgramSession(APP, env={"HOME": home, "XDG_CACHE_HOME": "", "XDG_DATA_HOME": "",
                                     **(env or {})}).start()
        self.addCleanup(s.stop)
        s.set_script_timeout(long_wait())
        s.wait_for("return !!window.__SWEEPIO__ && document.readyState === 'complete'")
        s.execute("window.__kept = 'page state';")
        time.sleep(0.5)
        return s

    def page_point(self, s):
        origin = s.invoke("plugin:window|inner_position")
        rect = s.execute("const r = document.getElementById('headline').getBoundingClientRect();"
                         "return [r.left + r.width / 2, r.top + r.height / 2];")
        return origin["x"] + rect[0], origin["y"] + rect[1]

    def assert_page_kept(self, s, url):
        self.assertEqual(s.execute("return window.__kept || null;"), "page state")
        self.assertEqual(s.url(), url)

    def test_right_click_shows_no_menu(self):
        s = self.start()
        url = s.url()
        before = shown_popups()
        x, y = self.page_point(s)
        xtest_click(x, y, 3)
        time.sleep(1.0)
        appeared = shown_popups() - before
        xtest_escape()
        self.assertEqual(appeared, set(), "a context menu opened")
        self.assert_page_kept(s, url)

    def test_dropped_link_does_not_replace_the_page(self):
        # A link to the application's own page: the navigation policy lets the view load it, so
        # only the view's refusal of drops keeps the page. (A dropped file:// address proves
        # nothing here: the navigation policy refuses it already.)
        s = self.start({"HOST_TEST_DRAG_URI": "sweepio://localhost/index.html?dropped"})
        url = s.url()
        x, y = self.page_point(s)
        # The drag source sits at the screen's bottom right (1600 by 1200 here).
        self.assertTrue(xtest_drag(1600 - 90, 1200 - 90, x, y, steps=40, hold=0.5))
        time.sleep(1.5)
        self.assert_page_kept(s, url)


# Where WebKitGTK keeps the page's local storage: one SQLite file per origin under the data
# manager's folder, each value as UTF-16LE text.
STORE = ".local/share/co.torvel.sweepio/webview/localstorage/sweepio_localhost_0.localstorage"


def stored_item(home, key):
    """The value under `key` as WebKit has written it to disk (None when it has not)."""
    path = os.path.join(home, STORE)
    if not os.path.exists(path):
        return None
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=long_wait())
    try:
        row = db.execute("SELECT value FROM ItemTable WHERE key = ?", (key,)).fetchone()
    except sqlite3.OperationalError as e:
        if "no such table" not in str(e):
            raise
        return None  # WebKit ended before it had made its table: nothing was written
    finally:
        db.close()
    return None if row is None else bytes(row[0]).decode("utf-16-le")


class Storage(unittest.TestCase):
    """The page's last write is on disk by the time the program's process has gone, however it
    was closed: whatever ends WebKit's own processes right after it (a session's end stops the
    whole process group) must not lose it."""

    # (how it is closed, seconds between the write and the close)
    ROUNDS = [(how, gap) for how in ("close", signal.SIGTERM) for gap in (0, 0.3)] * 2 + \
             [(signal.SIGINT, 0), (signal.SIGHUP, 0.3)]
    # Ctrl+C in a terminal, a terminal's hang-up and a session's end signal the whole process
    # group: WebKit's own processes get the signal at the same moment as the program.
    GROUP_ROUNDS = [(("group", sig), gap) for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
                    for gap in (0, 0.3)]

    def test_last_write_is_on_disk_when_the_program_has_gone_and_after_a_restart(self):
        self.check_rounds(self.ROUNDS)

    def test_last_write_survives_a_signal_to_the_whole_group(self):
        self.check_rounds(self.GROUP_ROUNDS)

    def check_rounds(self, rounds):
        home = new_home()
        self.addCleanup(shutil.rmtree, home, True)
        faults, written = [], None
        for i, (how, gap) in enumerate(rounds + [(None, 0)]):
            s = start(home)
            try:
                kept = s.execute("return localStorage.getItem('sweepio.test');")
                if kept != written:
                    faults.append(f"round {i}: after a restart the page read {kept!r}, not {written!r}")
                if how is None:
                    break
                written = f"round-{i}-{time.time()}"
                s.execute("localStorage.setItem('sweepio.test', arguments[0]);", written)
                time.sleep(gap)
                pid = s.pid
                if how == "close":
                    name = how
                    s.close_window()
                elif isinstance(how, tuple):
                    name = f"{how[1].name} to the group"
                    os.killpg(os.getpgid(pid), how[1])
                else:
                    name = how.name
                    os.kill(pid, how)
                self.assertTrue(wait_gone(pid, long_wait(), interval=0.002), f"round {i}: the program did not end")
                # At once, before the driver's process group (and WebKit's processes) is stopped.
                on_disk = stored_item(home, "sweepio.test")
                if on_disk != written:
                    faults.append(f"round {i} ({name}, {gap} s): on disk {on_disk!r} when the program had gone")
            finally:
                s.stop()
        if faults:
            self.fail(f"{len(faults)} faults in {len(rounds)} rounds:\n" + "\n".join(faults))


# What the page keeps: a history of 150 deleted apps, a locked app and its settings.
KEPT = {
    "sweepio.history": json.dumps([{"name": f"App {i}", "bundle_id": f"com.example.app{i}", "android": i % 2 == 0,
                                    "bytes": 1000000 + i, "at": 1700000000000 - i * 60000, "icon": None,
                                    "url": None, "looked": False} for i in range(150)]),
    "sweepio.keep": json.dumps(["com.example.app7"]),
    "sweepio.prefs": json.dumps({"order": "name", "ids": False}),
}
READ_KEPT = "return Object.fromEntries(Object.keys(localStorage).sort().map((k) => [k, localStorage.getItem(k)]));"


def shown(items):
    """What the page shows of KEPT, in words, for a failure's message."""
    try:
        history = len(json.loads(items.get("sweepio.history") or "[]"))
    except ValueError:
        history = "unreadable"
    return f"{history} of 150 history entries, locks {items.get('sweepio.keep')}, prefs {items.get('sweepio.prefs')}"


@contextlib.contextmanager
def session(home, env, program=APP):
    """A session of `program` that ends by its close control, as the user ends it."""
    s = start(home, env, program)
    try:
        yield s
    finally:
        close_and_wait(s)


def store_kept(home, env, program=APP):
    """A session in which the page stores KEPT."""
    with session(home, env, program) as s:
        s.execute("for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);", KEPT)


def close_and_wait(s):
    """Ends a session by its close control, as the user does; at once after the program has gone
    the driver is stopped too."""
    pid = s.pid
    s.close_window()
    try:
        if not wait_gone(pid, long_wait()):
            raise AssertionError("the program did not end")
    finally:
        s.stop()


def files_of(folder):
    """{name: (bytes, mode)} of the files in `folder`."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            out[name] = (f.read(), stat.S_IMODE(os.stat(path).st_mode))
    return out


def changes(before, after):
    """The files that `after` (files_of) lost, gained or changed against `before`."""
    return {"lost": sorted(set(before) - set(after)), "new": sorted(set(after) - set(before)),
            "changed": sorted(n for n in set(before) & set(after) if before[n] != after[n])}


def copies_in(folder):
    return [name for name in os.listdir(folder) if name.startswith("sweepio-storage-")]


def fill(folder):
    """Fills `folder`'s file system to the last byte; the filler's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 16, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return path


def checkpoint(path):
    """Folds the store's journal into its main file, as SQLite does when its last user closes it:
    then the main file alone holds every entry, and the journal and its index are gone."""
    db = sqlite3.connect(path, timeout=long_wait())
    try:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        db.close()


def entry(path):
    """What stands at `path`, by its own status: a link with its target's entry, a folder with its
    names, a FIFO, or a file with its bytes."""
    mode = os.lstat(path).st_mode
    if stat.S_ISLNK(mode):
        target = os.path.join(os.path.dirname(path), os.readlink(path))
        return ("link", os.readlink(path), entry(target) if os.path.lexists(target) else None)
    if stat.S_ISDIR(mode):
        return ("folder", sorted(os.listdir(path)))
    if stat.S_ISFIFO(mode):
        return ("FIFO",)
    with open(path, "rb") as f:
        return ("file", f.read())


def entries_of(folder):
    return {name: entry(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def remove_entry(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.unlink(path)


class StorageOnAFaultyDisk(unittest.TestCase):
    """WebKit deletes, when it ends, a store it could not open: a full disk or a store its user may
    not read must leave the page's store as it was, and once the fault is gone every entry is back."""

    def test_a_full_disk_keeps_the_store_and_the_page_shows_it(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        home = new_home()
        self.addCleanup(shutil.rmtree, home, True)
        data, runtime = os.path.join(home, "data"), os.path.join(home, "runtime")
        os.mkdir(data)
        os.mkdir(runtime, 0o700)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", data], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", data])
        env = {"XDG_DATA_HOME": data, "XDG_RUNTIME_DIR": runtime}
        store = os.path.join(data, "co.torvel.sweepio/webview/localstorage")

        store_kept(home, env)
        before = files_of(store)
        filler = fill(data)
        self.assertEqual(os.statvfs(data).f_bavail, 0)

        for write in (False, True):
            with session(home, env) as s:
                got = s.execute(READ_KEPT)
                self.assertTrue(got == KEPT, f"on the full disk (write: {write}) the page shows {shown(got)}")
                self.assertEqual(len(copies_in(runtime)), 1, "the session runs on no copy of its own")
                if write:
                    s.execute("localStorage.setItem('sweepio.history', '[]'); localStorage.setItem('sweepio.test', 'x');")
            after = files_of(store)
            self.assertTrue(after == before, f"the store changed (write: {write}): {changes(before, after)}")
            self.assertEqual(copies_in(runtime), [], "the session's copy was left behind")

        os.unlink(filler)
        with session(home, env) as s:
            got = s.execute(READ_KEPT)
            self.assertTrue(got == KEPT, f"with room again the page shows {shown(got)}")
            # With room again the page's own clearing is a write like any other: it stays.
            s.execute("localStorage.setItem('sweepio.history', '[]'); localStorage.setItem('sweepio.keep', '[]');")
        with session(home, env) as s:
            got = s.execute(READ_KEPT)
            self.assertTrue(got == {**KEPT, "sweepio.history": "[]", "sweepio.keep": "[]"},
                            f"after the page cleared its history and locks it shows {shown(got)}")
            s.execute("localStorage.clear();")
        with session(home, env) as s:
            self.assertEqual(s.execute(READ_KEPT), {})

    def home_with_runtime(self):
        """A new home, removed after the test, with a runtime folder for copies: (home, runtime,
        the environment that names it)."""
        home = new_home()
        self.addCleanup(shutil.rmtree, home, True)
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        return home, runtime, {"XDG_RUNTIME_DIR": runtime}

    def check_a_session_on_a_copy(self, home, env, runtime, folder):
        """A session that runs on a copy of the store in `folder`: the page shows every entry, its
        clearing of the history leaves `folder` as it was, and the copy goes with the session."""
        before = entries_of(folder)
        with session(home, env) as s:
            got = s.execute(READ_KEPT)
            self.assertTrue(got == KEPT, f"the page shows {shown(got)}")
            self.assertEqual(len(copies_in(runtime)), 1, "the session runs on no copy of its own")
            s.execute("localStorage.setItem('sweepio.history', '[]');")
        after = entries_of(folder)
        self.assertTrue(after == before, f"the store's folder changed: {changes(before, after)}")
        self.assertEqual(copies_in(runtime), [], "the session's copy was left behind")

    # (what is made unreadable or unwritable, its mode, whether the page can still show the store)
    CASES = [("store", 0o000, False), ("folder", 0o500, True)]

    def test_a_store_the_program_may_not_read_or_write_is_kept(self):
        """The program runs as a user of its own, for whom the store's mode counts."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("running the program as another user needs root and setpriv")
        try:
            user = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody to run the program as")
        home = new_home()
        self.addCleanup(shutil.rmtree, home, True)
        os.chmod(home, 0o755)
        # The build may lie where that user cannot reach it (a clone in root's home): the user runs
        # a copy of the program from a folder of the test's own. Named as the program, so that the
        # session finds the program's process.
        program = os.path.join(home, "bin", os.path.basename(APP))
        reached = os.path.join(home, "run", os.path.basename(APP))
        os.mkdir(os.path.dirname(program))
        os.mkdir(os.path.dirname(reached))
        shutil.copy(APP, reached)
        os.chmod(reached, 0o755)
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\nexec setpriv --reuid={user.pw_uid} --regid={user.pw_gid} --clear-groups "
                    f"-- {reached} \"$@\"\n")
        os.chmod(program, 0o755)
        reach = subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                                "test", "-x", reached])
        self.assertEqual(reach.returncode, 0, f"user nobody cannot run the copy {reached}")

        for i, (what, mode, readable) in enumerate(self.CASES):
            with self.subTest(what=what, mode=oct(mode)):
                own = os.path.join(home, f"user{i}")
                runtime = os.path.join(own, "runtime")
                os.makedirs(runtime, 0o700)
                env = {"XDG_RUNTIME_DIR": runtime}
                owned = [own, runtime]
                # The display's cookie, where it wants one, in a file that user may read.
                if os.environ.get("XAUTHORITY"):
                    env["XAUTHORITY"] = os.path.join(own, "Xauthority")
                    shutil.copy(os.environ["XAUTHORITY"], env["XAUTHORITY"])
                    owned.append(env["XAUTHORITY"])
                for path in owned:
                    os.chown(path, user.pw_uid, user.pw_gid)
                folder = os.path.join(own, ".local/share/co.torvel.sweepio/webview/localstorage")

                store_kept(own, env, program)
                target = os.path.join(folder, "sweepio_localhost_0.localstorage") if what == "store" else folder
                former = stat.S_IMODE(os.stat(target).st_mode)
                os.chmod(target, mode)
                before = files_of(folder)

                with session(own, env, program) as s:
                    got = s.execute(READ_KEPT)
                    self.assertTrue(got == (KEPT if readable else {}), f"the page shows {shown(got)}")
                    # A store that can be read is copied; one that cannot gets no folder at all.
                    self.assertEqual(len(copies_in(runtime)), 1 if readable else 0)
                    s.execute("localStorage.setItem('sweepio.history', '[]');")
                after = files_of(folder)
                self.assertTrue(after == before, f"the store changed: {changes(before, after)}")
                self.assertEqual(copies_in(runtime), [], "the session's copy was left behind")

                os.chmod(target, former)
                with session(own, env, program) as s:
                    got = s.execute(READ_KEPT)
                    self.assertTrue(got == KEPT, f"given back its mode, the page shows {shown(got)}")


    # (the store's companion that SQLite opens by its own status, what stands in its place)
    ODD_COMPANIONS = [("-wal", "folder"), ("-wal", "FIFO"), ("-wal", "link to nothing"), ("-wal", "link to a file"),
                      ("-shm", "link to nothing"), ("-shm", "link to a file")]

    def test_a_journal_or_index_that_is_not_a_file_keeps_the_store(self):
        """SQLite refuses a store whose journal or index is a folder or a link, and a FIFO takes no
        journal; WebKit deletes a store it could not open. The session runs on a copy of the main
        file, which holds every entry."""
        home, runtime, env = self.home_with_runtime()
        main = os.path.join(home, STORE)
        folder, other = os.path.dirname(main), os.path.join(home, "other")

        store_kept(home, env)
        checkpoint(main)
        self.assertEqual(os.listdir(folder), [os.path.basename(main)])
        with open(main, "rb") as f:
            kept = f.read()
        for suffix, odd in self.ODD_COMPANIONS:
            with self.subTest(companion=suffix, odd=odd):
                # Each round from the same store, whatever the one before did to it.
                with open(main, "wb") as f:
                    f.write(kept)
                path = main + suffix
                if odd == "folder":
                    os.mkdir(path)
                elif odd == "FIFO":
                    os.mkfifo(path)
                elif odd == "link to nothing":
                    os.symlink(os.path.join(home, "nothing"), path)
                else:
                    with open(other, "wb") as f:
                        f.write(b"other")
                    os.symlink(other, path)
                try:
                    self.check_a_session_on_a_copy(home, env, runtime, folder)
                finally:
                    remove_entry(path)
                with session(home, env) as s:
                    got = s.execute(READ_KEPT)
                    self.assertTrue(got == KEPT, f"with the {odd} gone the page shows {shown(got)}")
                checkpoint(main)

    def test_a_store_linked_into_a_full_disk_keeps_its_link_and_every_entry(self):
        """SQLite makes the journal beside the file a link leads to, so the store is judged there:
        a link, or a chain of links, into a full disk runs the session on a copy and keeps the link;
        with room again the link is used as before."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        home = new_home()
        self.addCleanup(shutil.rmtree, home, True)

        for i, chain in enumerate((False, True)):
            with self.subTest(chain=chain):
                own, away = os.path.join(home, f"user{i}"), os.path.join(home, f"away{i}")
                runtime = os.path.join(own, "runtime")
                os.makedirs(runtime, 0o700)
                os.mkdir(away)
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", away],
                                         capture_output=True, text=True)
                if mounted.returncode != 0:
                    self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
                self.addCleanup(subprocess.run, ["umount", "-l", away])
                env = {"XDG_RUNTIME_DIR": runtime}
                main, target = os.path.join(own, STORE), os.path.join(away, "store")
                store_kept(own, env)
                checkpoint(main)
                shutil.move(main, target)
                pointed = target
                if chain:
                    pointed = os.path.join(own, "middle")
                    os.symlink(target, pointed)
                os.symlink(pointed, main)
                filler = fill(away)
                before = (entries_of(os.path.dirname(main)), sorted(os.listdir(away)), entry(target))

                with session(own, env) as s:
                    got = s.execute(READ_KEPT)
                    self.assertTrue(got == KEPT, f"with the link's disk full the page shows {shown(got)}")
                    self.assertEqual(len(copies_in(runtime)), 1, "the session runs on no copy of its own")
                    s.execute("localStorage.setItem('sweepio.history', '[]');")
                after = (entries_of(os.path.dirname(main)), sorted(os.listdir(away)), entry(target))
                self.assertTrue(after == before, "the link or its target changed")
                self.assertEqual(copies_in(runtime), [], "the session's copy was left behind")

                os.unlink(filler)
                with session(own, env) as s:
                    got = s.execute(READ_KEPT)
                    self.assertTrue(got == KEPT, f"with room again the page shows {shown(got)}")
                    self.assertEqual(copies_in(runtime), [], "with room again the session runs on a copy")
                    s.execute("localStorage.setItem('sweepio.test', 'kept');")
                self.assertEqual(os.readlink(main), pointed, "the link was replaced")
                with session(own, env) as s:
                    self.assertEqual(s.execute(READ_KEPT), {**KEPT, "sweepio.test": "kept"})

    def test_a_store_at_a_path_too_long_for_sqlite_keeps_every_entry(self):
        """SQLite opens no store whose real path, after its links, leaves no room in its 512-byte
        buffer for "-journal": at 505 bytes WebKit took the store for empty and deleted it at the
        close. The session runs on a copy, and the folder and the link stay as they were."""
        home, runtime, env = self.home_with_runtime()
        main = os.path.join(home, STORE)
        linked = os.path.dirname(main)
        store_kept(home, env)
        checkpoint(main)

        deep = deep_folder(home, 505, os.path.basename(main))
        os.rename(linked, deep)
        os.symlink(deep, linked)
        self.check_a_session_on_a_copy(home, env, runtime, deep)
        self.assertEqual(os.readlink(linked), deep, "the link was replaced")
        # SQLite opens the store at no path that deep: read a copy of it.
        readable = os.path.join(home, "readable")
        os.makedirs(os.path.join(readable, os.path.dirname(STORE)))
        shutil.copy(os.path.join(deep, os.path.basename(main)), os.path.join(readable, STORE))
        history = json.loads(stored_item(readable, "sweepio.history") or "[]")
        self.assertEqual(len(history), 150, "the store lost its history")


def deep_folder(under, path_bytes, name):
    """A path in `under`, nested as deep as it takes for `name` in it to have a real path of
    `path_bytes` bytes; its parent folders are made, the folder itself is not."""
    folder = os.path.join(os.path.realpath(under), "deep")
    left = path_bytes - len(folder) - 1 - len(name)
    # Each level is "/" and a name of at most 199 bytes, never one of none.
    while left > 0:
        level = left if left <= 200 else (199 if left == 201 else 200)
        folder = os.path.join(folder, "d" * (level - 1))
        left -= level
    os.makedirs(os.path.dirname(folder))
    assert len(os.path.join(folder, name)) == path_bytes
    return folder


class Signals(unittest.TestCase):
    def launch(self, ignored=None):
        """The program itself, without the driver, in a session of its own; `ignored` is a signal
        it starts with ignored, as `nohup` and a shell's background job start a program."""
        home = new_home()
        self.addCleanup(shutil.rmtree, home, True)
        ignore = (lambda: signal.signal(ignored, signal.SIG_IGN)) if ignored else None
        p = subprocess.Popen([APP], env={**os.environ, "HOME": home, "XDG_CACHE_HOME": "", "XDG_DATA_HOME": ""},
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=ignore)
        self.addCleanup(stop_group, p)
        deadline = time.monotonic() + long_wait()
        while not window_shown("Sweepio"):
            self.assertIsNone(p.poll(), "the program ended before its window showed")
            self.assertLess(time.monotonic(), deadline, "the window never showed")
            time.sleep(0.05)
        return p

    def test_signals_to_end_take_the_close_road(self):
        """Each signal ends the program as its close does."""
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p = self.launch()
                os.kill(p.pid, sig)
                self.assertEqual(p.wait(long_wait()), 0)

    def test_a_helper_that_hangs_does_not_keep_the_program(self):
        """The close waits for WebKit's storage and network process only so long (about 4 s)."""
        p = self.launch()
        network = [pid for pid in descendants(p.pid) if proc_name(pid).startswith("WebKitNetwork")]
        self.assertEqual(len(network), 1)
        os.kill(network[0], signal.SIGSTOP)
        self.addCleanup(kill_if_there, network[0])
        os.killpg(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait(long_wait()), 0)
        # It blocks the group's signals, so only the program could end it.
        self.assertTrue(wait_gone(network[0], long_wait()), "the hung helper outlived the program")

    def test_a_signal_ignored_at_the_start_stays_ignored(self):
        """Started with a signal ignored, the program and its WebKit processes outlive that signal
        sent to the whole group, and the program still ends normally on another."""
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p = self.launch(ignored=sig)
                helpers = descendants(p.pid)
                self.assertTrue(helpers, "no WebKit processes")
                os.killpg(p.pid, sig)
                # The close takes well under a second; an ended program is seen at once.
                time.sleep(2)
                self.assertIsNone(p.poll(), f"the program ended on {sig.name}")
                self.assertEqual([pid for pid in helpers if wait_gone(pid, 0)], [], "a WebKit process ended")
                os.killpg(p.pid, signal.SIGINT if sig == signal.SIGTERM else signal.SIGTERM)
                self.assertEqual(p.wait(long_wait()), 0)


def kill_if_there(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def proc_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


if __name__ == "__main__":
    unittest.main(verbosity=2)
