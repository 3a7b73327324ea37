"""End to end: the real program in a window under Xvfb, driven through WebKitWebDriver, with a fake
iPhone (behind its own fake usbmuxd) and a fake Android phone behind Debian's real adb server.

Run: python3 testkit/private_display.py --server-args "-screen 0 1600x1200x24" /usr/bin/python3 e2e_test.py
Environment: SWEEPIO_PROGRAM (the built program), SWEEPIO_SOURCE_DIR (the source tree),
SWEEPIO_E2E_OUT (where the screenshots go; the current folder by default), FAKE_IPHONE_PKI_CACHE
(where the fake iPhone keeps the keys it made; a folder of this run by default),
SWEEPIO_TEST_PATIENCE (a factor for every wait, see testkit/patience.py).
"""

import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("SWEEPIO_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
sys.path.insert(0, os.path.join(SOURCE, "testkit"))
sys.path.insert(0, os.path.join(SOURCE, "testkit", "fake_iphone"))
from patience import long_wait  # noqa: E402
from webdriver import ELEMENT_KEY, ProgramSession, free_port  # noqa: E402
import fake_iphone  # noqa: E402  (only for the apps it will serve: same generator, same seed)

PROGRAM = os.environ.get("SWEEPIO_PROGRAM", os.path.join(SOURCE, "build", "src", "sweepio"))
OUT = os.environ.get("SWEEPIO_E2E_OUT", os.getcwd())
PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
STEP = long_wait()  # seconds any single wait may take
# Key generation is most of the fake iPhone's start-up: made once, then taken from here.
PKI_CACHE = os.environ.get("FAKE_IPHONE_PKI_CACHE")

GETPROP = "getprop ro.product.marketname; getprop ro.product.model; getprop ro.build.version.release"


def fmt(n):
    """The page's size text, computed on our side."""
    if n >= 1e9:
        return "%.1f GB" % (n / 1e9)
    if n >= 1e6:
        return "%d MB" % int(n / 1e6 + 0.5)
    return "%d KB" % max(1, int(n / 1e3 + 0.5))


def largest_first(apps):
    """(bundle id, name, total) sorted as the page shows them by default; stable on ties."""
    return sorted(apps, key=lambda a: -a[2])


def read_line(proc, what, timeout=STEP):
    """The child's next line; bounded, also when it prints nothing at all."""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    pending = getattr(proc, "pending", b"")
    while b"\n" not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError("%s printed nothing" % what)
        chunk = os.read(fd, 4096)
        if not chunk:
            raise TimeoutError("%s ended" % what)
        pending += chunk
    line, _, proc.pending = pending.partition(b"\n")
    return line.decode().strip()


class AndroidTable:
    """A phone's shell answers: packages with their APK paths, diskstats sizes for some of them
    and stat sizes for the others (the core asks stat only for packages diskstats misses)."""

    def __init__(self, market, model, release, packages):
        # packages: (name, apk path, app bytes, data bytes, sized by "diskstats" or "stat")
        self.market, self.model, self.release = market, model, release
        self.packages = packages

    def commands(self):
        listing = "".join("package:%s=%s\n" % (p[1], p[0]) for p in self.packages)
        in_stats = [p for p in self.packages if p[4] == "diskstats"]
        report = ("Latency: 3ms [512B Data Write]\n"
                  "Package Names: [%s]\nApp Sizes: [%s]\nApp Data Sizes: [%s]\nCache Sizes: [%s]\n" % (
                      ",".join('"%s"' % p[0] for p in in_stats),
                      ",".join(str(p[2]) for p in in_stats),
                      ",".join(str(p[3]) for p in in_stats),
                      ",".join("0" for _ in in_stats)))
        table = {
            GETPROP: {"stdout": "%s\n%s\n%s\n" % (self.market, self.model, self.release)},
            "pm list packages -3 -f": {"stdout": listing},
            "dumpsys diskstats": {"stdout": report},
        }
        by_stat = [p for p in self.packages if p[4] == "stat"]
        if by_stat:
            quoted = " ".join("'%s'" % p[1] for p in by_stat)
            table["stat -c '%s %n' -- " + quoted] = {
                "stdout": "".join("%d %s\n" % (p[2], p[1]) for p in by_stat)}
        for p in self.packages:
            table["pm uninstall " + p[0]] = {"stdout": "Success\n"}
        return {"commands": table}


class Rig:
    """The two phones and the adb server, each its own process, in one temp folder."""

    def __init__(self, root, iphone_args, android):
        self.root = root
        self.procs = []
        self.record = os.path.join(root, "iphone.jsonl")
        self.android_log = os.path.join(root, "android-uninstalled.txt")

        iphone = self.spawn([PYTHON, os.path.join(SOURCE, "testkit", "fake_iphone", "fake_iphone.py"),
                             "--tcp", "127.0.0.1:0", "--record", self.record,
                             "--exit-on-stdin-eof", "--pki-cache", PKI_CACHE] + iphone_args,
                            stdin=subprocess.PIPE)
        line = read_line(iphone, "fake iPhone")
        self.iphone_udid = None
        while not line.startswith("READY "):
            if line.startswith("DEVICE "):
                self.iphone_udid = line.split()[2]
            line = read_line(iphone, "fake iPhone")
        self.usbmuxd_address = line.split(" ", 1)[1]

        table = os.path.join(root, "android.json")
        with open(table, "w") as f:
            json.dump(android.commands(), f)
        phone = self.spawn([PYTHON, os.path.join(HERE, "stateful_adb_phone.py"), "--port", "0",
                            "--commands", table, "--uninstalled", self.android_log])
        phone_port = int(read_line(phone, "fake Android phone"))

        self.adb_port = free_port()
        while 5555 <= self.adb_port <= 5585:
            self.adb_port = free_port()
        adb_home = os.path.join(root, "adb-home")
        os.makedirs(adb_home)
        self.adb_env = dict(os.environ, HOME=adb_home)
        self.spawn(["adb", "-P", str(self.adb_port), "nodaemon", "server"], env=self.adb_env)
        self.android_serial = "127.0.0.1:%d" % phone_port
        # No adb client may run before the server listens: a client that finds no server starts
        # a daemon of its own on the port, which outlives the test.
        self.wait_listening(self.adb_port, "adb server")
        subprocess.run(["adb", "-P", str(self.adb_port), "connect", self.android_serial],
                       env=self.adb_env, capture_output=True, timeout=STEP)
        self.wait_adb(lambda out: "%s\tdevice" % self.android_serial in out, "phone on the adb server")
        self.android_udid = "adb:s:" + self.android_serial

    def spawn(self, argv, **kw):
        # setpriv: each peer dies with this test, even when the test is killed outright.
        proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", *argv], stdout=kw.pop("stdout", subprocess.PIPE), stderr=subprocess.DEVNULL,
                                text=True, **kw)
        self.procs.append(proc)
        return proc

    def wait_listening(self, port, what):
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise TimeoutError(what + " not listening")

    def wait_adb(self, ok, what):
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline:
            r = subprocess.run(["adb", "-P", str(self.adb_port), "devices"], env=self.adb_env,
                               capture_output=True, text=True, timeout=STEP)
            if r.returncode == 0 and ok(r.stdout):
                return
            time.sleep(0.1)
        raise TimeoutError(what + " not ready")

    def iphone_uninstalled(self):
        with open(self.record) as f:
            return [r["bundle_id"] for r in map(json.loads, f) if r.get("t") == "uninstalled"]

    def android_uninstalled(self):
        if not os.path.exists(self.android_log):
            return []
        with open(self.android_log) as f:
            return f.read().split()

    def env(self, home):
        return {"HOME": os.path.join(home, "home"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "USBMUXD_SOCKET_ADDRESS": self.usbmuxd_address,
                "ANDROID_ADB_SERVER_PORT": str(self.adb_port)}

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
            for pipe in (proc.stdin, proc.stdout):
                if pipe:
                    pipe.close()


class Page:
    """What a user sees and clicks, through the WebDriver session."""

    def __init__(self, session):
        self.s = session

    def shot(self, name):
        """A screenshot of what is painted now: the driver's capture can trail the page by a
        frame or a view transition, so let two frames and the transitions pass first."""
        # WebKit may hold frame callbacks back (a window it deems hidden): never wait on them
        # for more than a second, the picture is for people to look at.
        self.s.execute_async("const done = arguments[arguments.length - 1];"
                             "setTimeout(() => done(false), 1000);"
                             "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        time.sleep(1.0)
        path = os.path.join(OUT, name)
        with open(path, "wb") as f:
            f.write(self.s.screenshot())
        return path

    def phones(self):
        return self.s.execute(
            "return [...document.querySelectorAll('#phone-menu [data-udid]')].map(b => b.dataset.udid)")

    def selected_udid(self):
        return self.s.execute(
            "const b = document.querySelector('#phone-menu [aria-checked=\"true\"]');"
            "return b ? b.dataset.udid : null")

    def wait_list(self):
        self.s.wait_for("return !document.querySelector('#q').disabled && "
                        "document.querySelectorAll('#list li.skeleton').length === 0", timeout=STEP)

    def rows(self):
        return self.s.execute(
            "return [...document.querySelectorAll('#list li.row')].map(r => ({"
            " id: r.dataset.id, name: r.querySelector('.name').textContent,"
            " line: r.querySelector('.id').textContent,"
            " size: r.querySelector('.size').firstChild.textContent.trim(),"
            " icon: r.querySelector('img.icon') ? r.querySelector('img.icon').src.slice(0, 22) : null}))")

    def row(self, bundle_id):
        el = self.s.execute("return [...document.querySelectorAll('#list li.row')]"
                            ".find(r => r.dataset.id === arguments[0]) || null", bundle_id)
        return el[ELEMENT_KEY] if el else None

    def delete(self, bundle_ids):
        """Picks the apps, then the two clicks of the delete button; waits until the run ends."""
        for bid in bundle_ids:
            self.s.click(self.row(bid))
        del_text = self.s.execute("return document.querySelector('#del').textContent")
        self.s.click(self.s.find("#del"))
        asked = self.s.execute("return document.querySelector('#del').textContent")
        self.s.click(self.s.find("#del"))
        self.s.wait_for(
            "return !document.querySelector('#dock').classList.contains('show') && "
            "!document.querySelector('#del').disabled && "
            "document.querySelectorAll('#list li.row.leaving').length === 0",
            timeout=STEP * len(bundle_ids))
        return del_text, asked

    def view(self, name):
        self.s.click(self.s.find("button.nav[data-view=\"%s\"]" % name))
        self.s.wait_for("return !document.querySelector('#view-%s').hidden" % name)

    def history(self):
        return self.s.execute(
            "return [...document.querySelectorAll('#history li.row.past')].map(r => ({"
            " name: r.querySelector('.name').textContent, line: r.querySelector('.id').textContent,"
            " icon: !!r.querySelector('img.icon'), store: r.querySelector('[data-store]') ?"
            "   r.querySelector('[data-store]').textContent : null}))")

    def reloading(self, act):
        """Runs `act`, which makes the page load its list again, and waits until it has: first
        until the list it showed is gone, then until the new one is there."""
        self.s.execute("const first = document.querySelector('#list').firstElementChild;"
                       "if (first) first.dataset.e2eOld = '1'")
        act()
        self.s.wait_for("const first = document.querySelector('#list').firstElementChild;"
                        "return !first || first.dataset.e2eOld !== '1'", timeout=STEP)
        self.wait_list()

    def refresh(self):
        self.reloading(lambda: self.s.click(self.s.find("#refresh")))


def skip_reason():
    if not os.path.exists(PROGRAM):
        return "the program is not built: " + PROGRAM
    for tool in ("WebKitWebDriver", "adb", "openssl"):
        if not shutil.which(tool):
            return tool + " is not installed"
    if not os.environ.get("DISPLAY"):
        return "no display (run under testkit/private_display.py)"
    return None


class EndToEnd(unittest.TestCase):
    IPHONE_ARGS = []
    ANDROID = None

    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.tmp = tempfile.mkdtemp(prefix="sweepio-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.rig = Rig(self.tmp, self.IPHONE_ARGS, self.ANDROID)
        self.addCleanup(self.rig.stop)
        self.session = ProgramSession(PROGRAM, env=self.rig.env(self.tmp),
                                      timeout=long_wait(60)).start()
        self.addCleanup(self.session.stop)
        self.session.set_script_timeout(STEP)
        self.page = Page(self.session)
        self.session.wait_for("return !!window.__SWEEPIO__ && document.readyState === 'complete'")
        # Both phones in the chip's menu; the first load settles before anything is clicked.
        self.session.wait_for("return document.querySelectorAll('#phone-menu [data-udid]').length === 2",
                              timeout=STEP)
        self.page.wait_list()

    def iphone_apps(self, count, hostile):
        apps = fake_iphone.make_apps(count, hostile, seed=1)  # the first phone's seed
        return [(a.bundle_id, a.name, a.static + a.dynamic) for a in apps if a.kind == "User"]

    def show(self, udid):
        if self.page.selected_udid() != udid:
            self.session.click(self.session.find("#phone"))
            item = self.session.execute(
                "return [...document.querySelectorAll('#phone-menu [data-udid]')]"
                ".find(b => b.dataset.udid === arguments[0])", udid)
            self.page.reloading(lambda: self.session.click(item[ELEMENT_KEY]))
            self.session.wait_for("const b = document.querySelector('#phone-menu [aria-checked=\"true\"]');"
                                  "return !!b && b.dataset.udid === %s" % json.dumps(udid))
        self.page.wait_list()


ANDROID_APPS = AndroidTable("", "Pixel 8", "14", [
    ("com.example.notes", "/data/app/~~a==/com.example.notes-2==/base.apk", 12_000_000, 3_000_000, "diskstats"),
    ("com.example.game", "/data/app/~~q==/com.example.game-1==/base.apk", 52_000_000, 0, "stat"),
    ("org.wayfinder.maps", "/data/app/~~m==/org.wayfinder.maps-1==/base.apk", 700_000_000, 1_300_000_000,
     "diskstats"),
    ("com.example.radio", "/data/app/~~r==/com.example.radio-3==/base.apk", 5_000_000, 250_000, "diskstats"),
])
ANDROID_NAMES = {"com.example.notes": "Example Notes", "com.example.game": "Example Game",
                 "org.wayfinder.maps": "Wayfinder Maps", "com.example.radio": "Example Radio"}


class PlainPhones(EndToEnd):
    IPHONE_ARGS = ["--apps", "6"]
    ANDROID = ANDROID_APPS

    def test_lists_both_phones_their_apps_and_deletes_two_of_each(self):
        s, page = self.session, self.page
        self.assertCountEqual(page.phones(), [self.rig.iphone_udid, self.rig.android_udid])
        menu = s.execute("return [...document.querySelectorAll('#phone-menu [data-udid]')]"
                         ".map(b => [b.dataset.udid, b.querySelector('.sub').textContent])")
        self.assertIn([self.rig.android_udid, "Android 14"], menu)
        self.assertIn([self.rig.iphone_udid, "iOS 17.4.1"], menu)

        # iPhone: largest first, sizes as the phone reports them, and its icons.
        self.show(self.rig.iphone_udid)
        want = largest_first(self.iphone_apps(6, False))
        s.wait_for("return document.querySelectorAll('#list li.row img.icon').length === 6", timeout=STEP)
        rows = page.rows()
        self.assertEqual([(r["id"], r["name"], r["size"]) for r in rows],
                         [(a[0], a[1], fmt(a[2])) for a in want])
        self.assertTrue(all(r["icon"] == "data:image/png;base64," for r in rows), rows)
        page.shot("e2e-iphone-apps.png")

        gone = [want[0][0], want[2][0]]
        del_text, asked = page.delete(gone)
        self.assertEqual(del_text, "Free " + fmt(want[0][2] + want[2][2]))
        self.assertEqual(asked, "Delete all 2 and their data?")
        self.assertEqual(self.rig.iphone_uninstalled(), gone)
        self.assertEqual([r["id"] for r in page.rows()], [a[0] for a in want if a[0] not in gone])
        page.refresh()
        self.assertEqual([r["id"] for r in page.rows()], [a[0] for a in want if a[0] not in gone])

        # Android: largest first by the diskstats and stat sizes; no icons.
        self.show(self.rig.android_udid)
        self.assertEqual(s.execute("return document.querySelector('#phone-name').textContent"), "Pixel 8")
        want_a = largest_first([(p[0], ANDROID_NAMES[p[0]], p[2] + p[3]) for p in ANDROID_APPS.packages])
        rows = page.rows()
        self.assertEqual([(r["id"], r["name"], r["size"]) for r in rows],
                         [(a[0], a[1], fmt(a[2])) for a in want_a])
        self.assertTrue(all(r["icon"] is None for r in rows), rows)
        page.shot("e2e-android-apps.png")

        gone_a = [want_a[1][0], want_a[3][0]]
        page.delete(gone_a)
        # The run goes in the core's order (by name for Android), not the order shown.
        self.assertEqual(self.rig.android_uninstalled(), sorted(gone_a, key=ANDROID_NAMES.get))
        self.assertEqual([r["id"] for r in page.rows()], [a[0] for a in want_a if a[0] not in gone_a])
        page.refresh()
        self.assertEqual([r["id"] for r in page.rows()], [a[0] for a in want_a if a[0] not in gone_a])

        page.view("history")
        # History: newest first, all four; the iPhone's with their icons, Android's with a
        # store link at once.
        past = page.history()
        by_name = {a[1]: a for a in want}
        by_name.update({ANDROID_NAMES[a[0]]: a for a in want_a})
        names = [h["name"] for h in past]
        deleted = [a[1] for a in want if a[0] in gone] + sorted(ANDROID_NAMES[b] for b in gone_a)
        self.assertEqual(names, deleted[::-1])
        for h in past:
            self.assertTrue(h["line"].endswith(" · " + fmt(by_name[h["name"]][2])), h)
        self.assertEqual([h["icon"] for h in past], [False, False, True, True])
        self.assertEqual([h["store"] for h in past[:2]], ["Google Play", "Google Play"])
        self.assertEqual(s.execute("return document.querySelector('#nav-history').textContent"), "4")
        page.shot("e2e-history.png")


HOSTILE_MARKET = "<img src=x onerror=\"window.__pwned=1\">Pix\"el' & <b>Co</b>"
HOSTILE_PACKAGE = "com.evil.<script>window.__pwned++</script>"
AMP_PACKAGE = "org.quote\"s'.a&amp;b"
HOSTILE_ANDROID = AndroidTable(HOSTILE_MARKET, "Pixel 8", "14", [
    (HOSTILE_PACKAGE, "/data/app/~~h==/evil-1==/base.apk", 40_000_000, 0, "diskstats"),
    (AMP_PACKAGE, "/data/app/~~a==/amp-1==/base.apk", 30_000_000, 0, "diskstats"),
])


class HostileNames(EndToEnd):
    IPHONE_ARGS = ["--apps", "10", "--hostile-names"]
    ANDROID = HOSTILE_ANDROID

    def assert_untouched(self):
        s = self.session
        self.assertIsNone(s.execute("return window.__pwned === undefined ? null : window.__pwned"))
        self.assertEqual(s.execute("return document.querySelectorAll('#list b, #list script, "
                                   "#history b, #history script, #phone-menu img, #phone img, "
                                   "#list img:not(.icon), #history img:not(.icon)').length"), 0)

    def test_names_from_the_phones_show_as_text(self):
        s, page = self.session, self.page
        self.show(self.rig.iphone_udid)
        want = largest_first(self.iphone_apps(10, True))
        rows = page.rows()
        self.assertEqual([(r["id"], r["name"]) for r in rows], [(a[0], a[1]) for a in want])
        self.assert_untouched()
        page.shot("e2e-hostile-iphone.png")

        script = next(a for a in want if a[1].startswith("<script>"))
        page.delete([script[0]])
        self.assertEqual(self.rig.iphone_uninstalled(), [script[0]])

        self.show(self.rig.android_udid)
        self.assertEqual(s.execute("return document.querySelector('#phone-name').textContent"), HOSTILE_MARKET)
        menu = s.execute("return [...document.querySelectorAll('#phone-menu [data-udid]')].map(b => b.textContent)")
        self.assertTrue(any(HOSTILE_MARKET in m for m in menu), menu)
        rows = page.rows()
        self.assertEqual([(r["id"], r["line"]) for r in rows],
                         [(HOSTILE_PACKAGE, HOSTILE_PACKAGE), (AMP_PACKAGE, AMP_PACKAGE)])
        self.assertIn("&amp;", rows[1]["name"])
        self.assert_untouched()
        page.shot("e2e-hostile-android.png")

        page.view("history")
        self.assertEqual([h["name"] for h in page.history()], [script[1]])
        self.assert_untouched()
        page.shot("e2e-hostile-history.png")


if __name__ == "__main__":
    if not PKI_CACHE:
        PKI_CACHE = tempfile.mkdtemp(prefix="sweepio-e2e-pki-")
    try:
        result = unittest.main(verbosity=2, exit=False).result
    finally:
        if not os.environ.get("FAKE_IPHONE_PKI_CACHE"):
            shutil.rmtree(PKI_CACHE, ignore_errors=True)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)  # nothing ran: CTest shows the test as skipped, with the reasons above
