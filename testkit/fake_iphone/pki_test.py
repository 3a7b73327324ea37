#!/usr/bin/python3
"""The fake iPhone's cache of pairing material: reused by later starts, safe when fakes fill it
side by side, and made again when an entry is damaged.  Run: /usr/bin/python3 pki_test.py"""

import ctypes
import json
import os
import select
import shutil
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import pki  # noqa: E402
from patience import long_wait  # noqa: E402

UDID = "00001FA4-1A2B3C4D5E6F7000"  # the fake's first phone
REAL_OPENSSL = shutil.which("openssl")


class Folder:
    """A fresh folder per test, and an openssl stand-in that counts its calls."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pki-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cache = os.path.join(self.dir, "cache")
        self.calls = os.path.join(self.dir, "openssl-calls")
        self.counting_openssl = os.path.join(self.dir, "openssl")
        with open(self.counting_openssl, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> %s\nexec %s "$@"\n' % (self.calls, REAL_OPENSSL))
        os.chmod(self.counting_openssl, stat.S_IRWXU)

    def openssl_calls(self):
        if not os.path.exists(self.calls):
            return 0
        with open(self.calls) as f:
            return len(f.read().split())

    def start(self, *args, openssl=None, dump=None):
        """Starts the fake with the cache, its pairing dumped into `dump`; ready() waits for
        it. The openssl it runs is `openssl`, else the counting stand-in."""
        env = dict(os.environ, OPENSSL=openssl or self.counting_openssl)
        argv = [sys.executable, os.path.join(HERE, "fake_iphone.py"), "--tcp", "127.0.0.1:0",
                "--pki-cache", self.cache, "--exit-on-stdin-eof"]
        if dump:
            argv += ["--dump-pairing", dump]
        proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", *argv, *args], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(stop, proc)
        return proc

    def ready(self, proc):
        # The fake prints its lines and then serves; a failed start ends the process instead.
        deadline = time.monotonic() + long_wait()
        text = b""
        while b"READY " not in text:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                break
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            text += chunk
        else:
            return
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        self.fail("the fake did not start: %r %r" % (text, proc.stderr.read()))

    def started(self, *args, **kw):
        proc = self.start(*args, **kw)
        self.ready(proc)
        return proc


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


def dumped(folder):
    """The pairing record and PEM files a start dumped, by file name."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def assert_keys_fit(folder):
    """Each dumped certificate goes with its key (ssl refuses a pair that does not)."""
    for label in ("root", "host", "device"):
        base = os.path.join(folder, "%s-%s" % (UDID, label))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # 1024-bit keys load too
        ctx.load_cert_chain(base + ".pem", base + ".key")


class Reuse(Folder, unittest.TestCase):
    def test_a_later_start_makes_no_keys_and_serves_the_same_pairing(self):
        for args in ([], ["--weak-certs"], ["--key-form", "pkcs8"]):
            with self.subTest(args=args):
                first = os.path.join(self.dir, "first" + "".join(args))
                second = os.path.join(self.dir, "second" + "".join(args))
                # Each key profile has an entry of its own: the first start makes its keys...
                before = self.openssl_calls()
                self.started(*args, dump=first)
                self.assertGreater(self.openssl_calls(), before)
                # ...and with no openssl at all, the second has to take them from the cache.
                self.started(*args, openssl="/bin/false", dump=second)
                self.assertEqual(dumped(first), dumped(second))
                assert_keys_fit(second)
                # Of the profile asked for, not another's from the cache.
                key = dumped(second)[UDID + "-host.key"]
                self.assertIn(b"BEGIN PRIVATE KEY" if "pkcs8" in args else b"BEGIN RSA PRIVATE KEY",
                              key)
                base = os.path.join(second, UDID + "-host")
                strict = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)  # refuses 1024-bit keys
                if "--weak-certs" in args:
                    self.assertRaises(ssl.SSLError, strict.load_cert_chain, base + ".pem",
                                      base + ".key")
                else:
                    strict.load_cert_chain(base + ".pem", base + ".key")


# Damage done to a whole entry (its bytes in, the damaged bytes out).
def flip_a_key_byte(data):
    at = data.index(b"MII") + 40  # inside the first key's base64
    return data[:at] + (b"A" if data[at:at + 1] != b"A" else b"B") + data[at + 1:]


def drop_a_field(data):
    whole = json.loads(data)
    del whole["body"]["host"]
    return json.dumps(whole).encode()


def drop_a_field_and_fix_the_digest(data):
    whole = json.loads(data)
    del whole["body"]["device"]
    whole["sha256"] = pki.Pairing._digest(whole["body"])
    return json.dumps(whole).encode()


def another_format(data):
    whole = json.loads(data)
    whole["body"]["format"] = 0
    whole["sha256"] = pki.Pairing._digest(whole["body"])
    return json.dumps(whole).encode()


DAMAGE = {
    "empty": lambda data: b"",
    "cut in half": lambda data: data[:len(data) // 2],
    "one byte short": lambda data: data[:-2],
    "a key byte changed": flip_a_key_byte,
    "a field missing": drop_a_field,
    "a field missing, digest made to fit": drop_a_field_and_fix_the_digest,
    "another format": another_format,
    "a list": lambda data: b"[1, 2, 3]",
    "not text": lambda data: bytes(range(256)),
}


class Damage(Folder, unittest.TestCase):
    """In the fake's own process, as it reads its cache at start; weak keys are quicker to make
    and are stored the same way."""

    def pairing(self, openssl):
        saved = pki.OPENSSL
        pki.OPENSSL = openssl
        try:
            return pki.Pairing(pki.Authority(tempfile.mkdtemp(dir=self.dir), weak=True), UDID,
                               self.cache)
        finally:
            pki.OPENSSL = saved

    @staticmethod
    def material(pairing):
        out = [pairing.host_id, pairing.system_buid, pairing.escrow_bag]
        for name in ("root", "host", "device"):
            identity = getattr(pairing, name)
            out += [identity.key_pem, identity.cert_pem]
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.load_cert_chain(identity.cert_path, identity.key_path)  # the two go together
        return out

    def test_a_damaged_entry_is_made_again_and_replaced(self):
        self.pairing(self.counting_openssl)
        entry = pki.Pairing.entry_path(
            self.cache, pki.Authority(os.path.join(self.dir, "a"), weak=True), UDID)
        with open(entry, "rb") as f:
            good = f.read()
        for name, damage in DAMAGE.items():
            with self.subTest(damage=name):
                with open(entry, "wb") as f:
                    f.write(damage(good))
                before = self.openssl_calls()
                made = self.material(self.pairing(self.counting_openssl))
                self.assertGreater(self.openssl_calls(), before, "the damaged entry was trusted")
                # The entry is whole again: without openssl, a start takes what was made.
                self.assertEqual(self.material(self.pairing("/bin/false")), made)


# inotify, for what happens to the entry's name while fakes fill the cache.
IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x8, 0x80, 0x100


class Watch:
    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE
        if self.libc.inotify_add_watch(self.fd, folder.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def events(self):
        """(name, mask) of everything seen so far."""
        out, data = [], b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            data += chunk
        at = 0
        while at + 16 <= len(data):
            _, mask, _, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
            out.append((name, mask))
            at += 16 + size
        os.close(self.fd)
        return out


class SideBySide(Folder, unittest.TestCase):
    def test_fakes_filling_the_cache_at_once_only_ever_rename_a_whole_entry_into_place(self):
        entry = pki.Pairing.entry_path(self.cache, pki.Authority(os.path.join(self.dir, "a")),
                                       UDID)
        os.makedirs(os.path.dirname(entry))
        watch = Watch(os.path.dirname(entry))
        dumps = [os.path.join(self.dir, "fill-%d" % i) for i in range(4)]
        procs = [self.start(dump=d) for d in dumps]
        for proc in procs:
            self.ready(proc)
        events = watch.events()
        name = os.path.basename(entry)
        self.assertIn((name, IN_MOVED_TO), events)
        written = [e for e in events
                   if e[0] == name and e[1] & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE)]
        self.assertEqual(written, [], "the entry's own name was written in place")
        for d in dumps:
            assert_keys_fit(d)
        # Whichever fill renamed last, the entry is whole and one of theirs.
        again = os.path.join(self.dir, "again")
        self.started(openssl="/bin/false", dump=again)
        self.assertIn(dumped(again), [dumped(d) for d in dumps])


if __name__ == "__main__":
    if not REAL_OPENSSL:
        print("openssl is not installed")
        sys.exit(77)
    unittest.main(verbosity=2)
