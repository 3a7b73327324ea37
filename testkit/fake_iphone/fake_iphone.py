#!/usr/bin/python3
"""A fake usbmuxd with fake iPhones behind it, for tests and measurements.

    python3 fake_iphone.py --apps 500 --socket UNIX:/tmp/x
    python3 fake_iphone.py --tcp 127.0.0.1:0 --record /tmp/log.jsonl

When it listens it prints one line "DEVICE <device id> <udid>" per phone and then "READY
<address>" on standard output, the address in the form that USBMUXD_SOCKET_ADDRESS takes
("UNIX:/path" or "127.0.0.1:PORT"); it serves until it is killed or, with --exit-on-stdin-eof,
until its standard input closes.

What it speaks:
  usbmuxd   16-byte little-endian header (size, version 1, type 8, tag) + XML plist;
            "ListDevices", "ReadPairRecord", "Connect" (the port's two bytes swapped).
  lockdown  device port 62078, 4-byte big-endian length + plist; "GetValue", "StartSession"
            (then TLS on the same socket, the host certificate checked against the pairing
            record), "StartService" (returns a port on which the service then answers).
  com.apple.mobile.installation_proxy  "Browse" (several "CurrentList" batches), "Uninstall".
  com.apple.springboardservices        "getIconPNGData" (a real PNG per bundle id).

Everything it receives is written to --record as JSON lines (key order kept; data values as
{"$data": base64}), so tests can check what the client sent and in which order. Standard library
only, and no code shared with the client under test.
"""

import argparse
import base64
import datetime
import json
import os
import plistlib
import random
import shutil
import signal
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import icons  # noqa: E402
import pki  # noqa: E402

LOCKDOWN_PORT = 62078
INSTALLATION_PROXY = "com.apple.mobile.installation_proxy"
SPRINGBOARD = "com.apple.springboardservices"
MAX_FRAME = 64 * 1024 * 1024

HOSTILE_NAMES = [
    "<script>alert(1)</script>",
    "\"Quotes\" & 'apostrophes'",
    "<img src=x onerror=alert(2)>",
    "</div><b>bold</b>",
    "${7*7} {{7*7}} `backticks`",
    "javascript:alert(3)",
    "Ünïcödé – 日本語 – emoji 🎉",
    "\u202eRTL override\u202c",
    "back\\slash \" and \n newline",
    "x" * 300,
]


# ----------------------------------------------------------------------------------------------
# Recording


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", buffering=1) if path else None
        self.counter = 0

    def next_conn(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def write(self, **event):
        if not self.file:
            return
        event["time"] = time.time()
        line = json.dumps(to_json(event), ensure_ascii=False)
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()


def to_json(value):
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return {"$data": base64.b64encode(bytes(value)).decode()}
    if isinstance(value, datetime.datetime):
        return {"$date": value.isoformat()}
    return value


def from_json(value):
    """JSON given on the command line, with {"$data": base64} for data values."""
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return base64.b64decode(value["$data"])
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


# ----------------------------------------------------------------------------------------------
# Framing


class PeerClosed(Exception):
    pass


def recv_exact(sock, n):
    """Exactly n bytes; never reads past them, so a later TLS wrap sees every byte after them."""
    chunks = []
    while n:
        chunk = sock.recv(min(n, 1 << 20))
        if not chunk:
            raise PeerClosed()
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def dumps(value, binary=False):
    fmt = plistlib.FMT_BINARY if binary else plistlib.FMT_XML
    return plistlib.dumps(value, fmt=fmt, sort_keys=False)


class Faults:
    """--fault POINT[@N]:KIND[:ARG]. POINT names the reply that goes wrong (getvalue,
    startsession, startservice, browse, uninstall, icon, tls); @N picks the N-th such reply of the
    whole run (default: every one)."""

    def __init__(self, texts):
        self.rules = []
        self.counts = {}
        self.lock = threading.Lock()
        for text in texts:
            point, _, rest = text.partition(":")
            kind, _, arg = rest.partition(":")
            nth = None
            if "@" in point:
                point, _, n = point.partition("@")
                nth = int(n)
            self.rules.append((point, nth, kind, arg))

    def take(self, point):
        with self.lock:
            self.counts[point] = self.counts.get(point, 0) + 1
            count = self.counts[point]
        for p, nth, kind, arg in self.rules:
            if p == point and (nth is None or nth == count):
                return kind, arg
        return None


class Channel:
    """One device-service connection: frames of 4-byte big-endian length + plist."""

    def __init__(self, sock, conn_id, recorder, service, options):
        self.sock = sock
        self.conn = conn_id
        self.recorder = recorder
        self.service = service
        self.options = options
        self.tls = None

    def read(self):
        head = recv_exact(self.sock, 4)
        (length,) = struct.unpack(">I", head)
        if length > MAX_FRAME:
            raise PeerClosed()
        body = recv_exact(self.sock, length)
        binary = body.startswith(b"bplist00")
        value = plistlib.loads(body)
        self.recorder.write(t="request", conn=self.conn, service=self.service,
                            tls=self.tls, body_form="binary" if binary else "xml",
                            keys=list(value.keys()) if isinstance(value, dict) else None,
                            request=value, raw_length=length,
                            xml_declaration=body.startswith(b"<?xml"))
        return value

    def send(self, value, fault=None, body=None):
        """Sends one reply, or the broken form of it that the fault asks for. Returns False when
        the connection must end now. `body`, when given, is `value` already encoded."""
        if body is None:
            body = dumps(value, binary=self.options.binary_replies)
        if fault is None:
            self.sock.sendall(struct.pack(">I", len(body)) + body)
            return True
        kind, arg = fault
        self.recorder.write(t="fault", conn=self.conn, service=self.service, kind=kind, arg=arg)
        if kind == "close":
            return False
        if kind == "oversize":
            # A length far beyond any sane reply, then a trickle: a client that allocates or
            # waits for the body is caught.
            self.sock.sendall(struct.pack(">I", int(arg or 0xFFFFFFF0)) + b"<?xml")
            time.sleep(0.5)
            return False
        if kind == "truncated":
            self.sock.sendall(struct.pack(">I", len(body)) + body[: len(body) // 2])
            return False
        if kind == "short-length":
            self.sock.sendall(struct.pack(">I", len(body))[:2])
            return False
        if kind == "non-plist":
            junk = (arg or "this is not a property list").encode()
            self.sock.sendall(struct.pack(">I", len(junk)) + junk)
            return True
        if kind == "empty-body":
            self.sock.sendall(struct.pack(">I", 0))
            return True
        if kind == "array-root":
            body = dumps([value])
            self.sock.sendall(struct.pack(">I", len(body)) + body)
            return True
        if kind == "binary":
            body = dumps(value, binary=True)
            self.sock.sendall(struct.pack(">I", len(body)) + body)
            return True
        if kind == "error":
            body = dumps({"Error": arg or "DeviceLocked", "Request": value.get("Request", "")})
            self.sock.sendall(struct.pack(">I", len(body)) + body)
            return True
        if kind == "hang":
            time.sleep(float(arg or 3600))
            return False
        raise ValueError("unknown fault kind " + kind)


# ----------------------------------------------------------------------------------------------
# The phone


class App:
    def __init__(self, bundle_id, name, version, static, dynamic, kind="User", short_name=None):
        self.bundle_id = bundle_id
        self.name = name
        self.short_name = short_name if short_name is not None else name
        self.version = version
        self.static = static
        self.dynamic = dynamic
        self.kind = kind

    def entry(self, attributes):
        full = {
            "ApplicationType": self.kind,
            "CFBundleIdentifier": self.bundle_id,
            "CFBundleDisplayName": self.name,
            "CFBundleName": self.short_name,
            "CFBundleShortVersionString": self.version,
            "CFBundleVersion": self.version + ".0",
            "StaticDiskUsage": self.static,
            "DynamicDiskUsage": self.dynamic,
            "Path": "/private/var/containers/Bundle/Application/%s/App.app" % self.bundle_id,
        }
        if not attributes:
            return full
        # The phone answers with the attributes asked for, in its own order.
        return {k: v for k, v in full.items() if k in attributes}


def make_apps(count, hostile, seed):
    rng = random.Random(seed)
    words = ["Photo", "Music", "Chess", "Notes", "Maps", "Weather", "Chat", "Bank", "Video",
             "Mail", "Fit", "Cook", "Read", "Draw", "Train", "Flight", "Shop", "Radio"]
    apps = []
    for i in range(count):
        word = words[i % len(words)]
        name = "%s %d" % (word, i + 1)
        if hostile:
            name = HOSTILE_NAMES[i % len(HOSTILE_NAMES)] + (" #%d" % (i + 1))
        static = rng.randrange(1 << 20, 1 << 31)
        dynamic = rng.randrange(0, 1 << 30)
        if i % 97 == 5:
            static = (1 << 32) + rng.randrange(1 << 33)  # beyond 32 bits on purpose
        version = "%d.%d.%d" % (1 + i % 9, i % 13, i % 7)
        apps.append(App("com.example.%s%d" % (word.lower(), i + 1), name, version, static, dynamic))
    for i, bid in enumerate(["com.apple.mobilesafari", "com.apple.Preferences"]):
        apps.append(App(bid, bid.split(".")[-1], "17.4", 1 << 24, 1 << 20, kind="System"))
    return apps


class Device:
    def __init__(self, index, udid, pairing, options):
        self.index = index
        self.device_id = index
        self.udid = udid
        self.pairing = pairing
        self.options = options
        self.lock = threading.Lock()
        self.apps = make_apps(options.apps, options.hostile_names, seed=index)
        self.services = {}  # port -> (service name, whether the port speaks TLS)
        self.next_port = 49152 + index * 100
        self.icon_cache = {}

    def start_service(self, name):
        with self.lock:
            port = self.next_port
            self.next_port += 1
            return port

    def open_port(self, port, name, tls):
        with self.lock:
            self.services[port] = (name, tls)

    def service_at(self, port):
        with self.lock:
            return self.services.get(port)


class Phone:
    """All devices and the TLS material; one instance per process."""

    def __init__(self, options, workdir, recorder):
        self.options = options
        self.recorder = recorder
        self.faults = Faults(options.fault)
        authority = pki.Authority(os.path.join(workdir, "pki"), weak=options.weak_certs,
                                  traditional_keys=options.key_form == "pkcs1")
        self.authority = authority
        self.devices = []
        for i in range(options.devices):
            udid = "0000%04X-%016X" % (8100 + i, 0x1A2B3C4D5E6F7000 + i)
            self.devices.append(Device(i + 1, udid, pki.Pairing(authority, udid, options.pki_cache),
                                       options))
        self._stranger = None

    def stranger(self):
        """A second pairing, unknown to every record: a wrong phone or a wrong computer."""
        if self._stranger is None:
            self._stranger = pki.Pairing(self.authority, "STRANGER-000000000000",
                                         self.options.pki_cache)
        return self._stranger

    def device_by_id(self, device_id):
        for d in self.devices:
            if d.device_id == device_id:
                return d
        return None

    def device_by_udid(self, udid):
        for d in self.devices:
            if d.udid == udid:
                return d
        return None

    # ---- TLS -----------------------------------------------------------------------------

    def server_context(self, device):
        o = self.options
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # Old phones hold 1024-bit SHA-1 certificates and speak old TLS: let the fake load
        # and offer them.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        if o.tls == "1.2":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        elif o.tls == "1.3":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        elif o.tls == "legacy":
            warnings.filterwarnings("ignore", category=DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1
        else:
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        identity = self.stranger().device if o.wrong_device_cert else device.pairing.device
        ctx.load_cert_chain(identity.cert_path, identity.key_path)
        # The phone trusts the host certificate that the pairing gave it, and nothing else.
        trusted = self.stranger().root if o.reject_host_cert else device.pairing.root
        ctx.load_verify_locations(trusted.cert_path)
        ctx.verify_mode = ssl.CERT_REQUIRED
        return ctx

    def start_tls(self, channel, device):
        ctx = self.server_context(device)
        sni = []
        ctx.sni_callback = lambda sslobj, name, c: sni.append(name)
        fault = self.faults.take("tls")
        if fault and fault[0] == "close":
            channel.recorder.write(t="fault", conn=channel.conn, service=channel.service,
                                   kind="close", arg="before TLS")
            raise PeerClosed()
        try:
            tls = ctx.wrap_socket(channel.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.recorder.write(t="tls", conn=channel.conn, service=channel.service, ok=False,
                                error=str(e), sni=sni[0] if sni else None)
            raise PeerClosed()
        peer = tls.getpeercert(binary_form=True)
        expected = device.pairing.host.cert_der
        self.recorder.write(t="tls", conn=channel.conn, service=channel.service,
                            ok=peer == expected, version=tls.version(), cipher=tls.cipher()[0],
                            sni=sni[0] if sni else None, host_cert_matches=peer == expected)
        if peer != expected:
            tls.close()
            raise PeerClosed()
        channel.sock = tls
        channel.tls = tls.version()

    # ---- lockdown ------------------------------------------------------------------------

    def values(self, device):
        v = {
            "DeviceName": "Fake iPhone %d" % device.index,
            "ProductVersion": self.options.product_version,
            "UniqueDeviceID": device.udid,
            "ProductType": "iPhone15,2",
            "DeviceClass": "iPhone",
            "BuildVersion": "21E219",
            "SerialNumber": "F2LFAKE%05d" % device.index,
        }
        for item in self.options.value:
            key, _, text = item.partition("=")
            v[key] = from_json(json.loads(text))
        return v

    def lockdown(self, channel, device):
        session = None
        while True:
            request = channel.read()
            kind = request.get("Request") if isinstance(request, dict) else None
            if kind == "GetValue":
                key = request.get("Key")
                reply = {"Request": "GetValue"}
                if request.get("Domain") is not None:
                    reply["Domain"] = request["Domain"]
                if key is not None:
                    reply["Key"] = key
                override = next((json.loads(t) for k, _, t in
                                 (x.partition("=") for x in self.options.value_reply)
                                 if k == key), None)
                values = self.values(device)
                if override is not None:
                    reply = from_json(override)
                elif key is None:
                    reply["Value"] = values
                elif key in values:
                    reply["Value"] = values[key]
                else:
                    reply["Error"] = "MissingValue"
                if not channel.send(reply, self.faults.take("getvalue")):
                    return
            elif kind == "StartSession":
                host_ok = (request.get("HostID") == device.pairing.host_id and
                           request.get("SystemBUID") == device.pairing.system_buid)
                if not host_ok:
                    channel.send({"Request": "StartSession", "Error": "InvalidHostID"})
                    continue
                session = "%08X-SESSION" % random.getrandbits(32)
                reply = {"Request": "StartSession", "EnableSessionSSL": True, "SessionID": session}
                patch(reply, self.options.startsession_patch)
                if not channel.send(reply, self.faults.take("startsession")):
                    return
                if reply.get("EnableSessionSSL") is True:
                    self.start_tls(channel, device)
            elif kind == "StartService":
                name = request.get("Service")
                if session is None:
                    channel.send({"Request": "StartService", "Error": "SessionInactive"})
                    continue
                if name not in (INSTALLATION_PROXY, SPRINGBOARD):
                    channel.send({"Request": "StartService", "Service": name,
                                  "Error": "InvalidService"})
                    continue
                port = device.start_service(name)
                reply = {"Request": "StartService", "Service": name, "Port": port}
                if self.options.service_ssl:
                    reply["EnableServiceSSL"] = True
                patch(reply, self.options.startservice_patch)
                device.open_port(port, name, reply.get("EnableServiceSSL") is True)
                if not channel.send(reply, self.faults.take("startservice")):
                    return
            elif kind == "StopSession":
                session = None
                channel.send({"Request": "StopSession"})
            else:
                channel.send({"Request": kind or "", "Error": "MalformedCommand"})

    # ---- installation proxy --------------------------------------------------------------

    def installation_proxy(self, channel, device):
        while True:
            request = channel.read()
            command = request.get("Command")
            if command == "Browse":
                if not self.browse(channel, device, request):
                    return
            elif command == "Uninstall":
                if not self.uninstall(channel, device, request):
                    return
            else:
                channel.send({"Error": "UnknownCommand",
                              "ErrorDescription": "Unknown command %r" % (command,)})

    def browse(self, channel, device, request):
        if self.options.browse_script:
            for reply in from_json(json.loads(self.options.browse_script)):
                if not channel.send(reply, self.faults.take("browse")):
                    return False
            # A script is the whole exchange: the phone hangs up after it, so a client that
            # waits for more sees the end of the stream instead of waiting forever.
            return False
        options = request.get("ClientOptions") or {}
        wanted_type = options.get("ApplicationType", "Any")
        attributes = options.get("ReturnAttributes")
        with device.lock:
            apps = [a for a in device.apps if wanted_type in ("Any", a.kind)]
        entries = [a.entry(attributes) for a in apps]
        batch = max(1, self.options.batch)
        total = len(entries)
        for start in range(0, total, batch):
            chunk = entries[start:start + batch]
            reply = {"CurrentAmount": len(chunk), "CurrentIndex": start, "CurrentList": chunk,
                     "Status": "BrowsingApplications", "Total": total}
            if not channel.send(reply, self.faults.take("browse")):
                return False
        final = {"Status": "Complete"}
        if self.options.browse_final == "empty-list":
            final = {"CurrentList": [], "Status": "Complete"}
        return channel.send(final, self.faults.take("browse"))

    def uninstall(self, channel, device, request):
        bundle_id = request.get("ApplicationIdentifier")
        if self.options.uninstall_script:
            for reply in from_json(json.loads(self.options.uninstall_script)):
                if not channel.send(reply, self.faults.take("uninstall")):
                    return False
            return False
        with device.lock:
            app = next((a for a in device.apps if a.bundle_id == bundle_id), None)
        if app is None or bundle_id in self.options.uninstall_fail:
            reason = ("Could not find application %s" % bundle_id if app is None else
                      "Removal of %s was refused by the device" % bundle_id)
            return channel.send({"ErrorDescription": reason, "Status": "Failed"},
                                self.faults.take("uninstall"))
        for percent in (0, 40, 90):
            if not channel.send({"PercentComplete": percent, "Status": "RemovingApplication"},
                                self.faults.take("uninstall")):
                return False
            time.sleep(self.options.uninstall_delay / 1000.0)
        with device.lock:
            device.apps = [a for a in device.apps if a.bundle_id != bundle_id]
        self.recorder.write(t="uninstalled", udid=device.udid, bundle_id=bundle_id)
        return channel.send({"Status": "Complete"}, self.faults.take("uninstall"))

    # ---- springboard services ------------------------------------------------------------

    def springboard(self, channel, device):
        overrides = {}
        for item in self.options.icon_reply:
            key, _, text = item.partition("=")
            overrides[key] = from_json(json.loads(text))
        while True:
            request = channel.read()
            if request.get("command") != "getIconPNGData":
                channel.send({"Error": "UnknownCommand"})
                continue
            bundle_id = request.get("bundleId")
            if self.options.icon_delay:
                time.sleep(self.options.icon_delay / 1000.0)
            body = None
            if bundle_id in overrides:
                reply = overrides[bundle_id]
            else:
                # The encoded reply is kept with the picture: encoding 45 KB a time under the
                # interpreter's one lock would make this fake, not the client, what a
                # benchmark of parallel icon workers measures.
                png, body = device.icon_cache.get(bundle_id, (None, None))
                if png is None:
                    png = icons.icon_png(str(bundle_id))
                    body = dumps({"pngData": png}, binary=self.options.binary_replies)
                    device.icon_cache[bundle_id] = (png, body)
                reply = {"pngData": png}
            if not channel.send(reply, self.faults.take("icon"), body):
                return

    def serve_port(self, sock, conn_id, device, port):
        tls = False
        if port == LOCKDOWN_PORT:
            name = "lockdown"
        else:
            service, tls = device.service_at(port)
            name = {INSTALLATION_PROXY: "installation_proxy", SPRINGBOARD: "springboard"}[service]
        channel = Channel(sock, conn_id, self.recorder, name, self.options)
        try:
            if name == "lockdown":
                self.lockdown(channel, device)
            else:
                if tls:
                    self.start_tls(channel, device)
                getattr(self, name)(channel, device)
        except (PeerClosed, ConnectionError, ssl.SSLError, plistlib.InvalidFileException,
                ValueError, OSError) as e:
            if not isinstance(e, PeerClosed):
                self.recorder.write(t="error", conn=conn_id, service=name, error=repr(e))
        finally:
            self.recorder.write(t="close", conn=conn_id, service=name)
            try:
                channel.sock.close()
            except OSError:
                pass


def patch(reply, text):
    """Applies a JSON patch: keys replace or add, null removes."""
    if not text:
        return
    for key, value in json.loads(text).items():
        if value is None:
            reply.pop(key, None)
        else:
            reply[key] = from_json(value)


# ----------------------------------------------------------------------------------------------
# usbmuxd


class Usbmuxd:
    def __init__(self, phone, options):
        self.phone = phone
        self.options = options
        self.recorder = phone.recorder

    def read_packet(self, sock):
        head = recv_exact(sock, 16)
        size, version, message, tag = struct.unpack("<IIII", head)
        if size < 16 or size > MAX_FRAME:
            raise PeerClosed()
        body = recv_exact(sock, size - 16)
        return version, message, tag, plistlib.loads(body)

    def write_packet(self, sock, tag, value):
        body = dumps(value)
        sock.sendall(struct.pack("<IIII", 16 + len(body), 1, 8, tag) + body)

    def serve(self, sock):
        conn_id = self.recorder.next_conn()
        handed_on = False
        try:
            while True:
                version, message, tag, request = self.read_packet(sock)
                kind = request.get("MessageType")
                self.recorder.write(t="usbmuxd", conn=conn_id, version=version, message=message,
                                    tag=tag, keys=list(request.keys()), request=request)
                if kind == "ListDevices":
                    self.write_packet(sock, tag, {"DeviceList": [self.listing(d)
                                                                  for d in self.phone.devices]})
                elif kind == "ReadPairRecord":
                    device = self.phone.device_by_udid(request.get("PairRecordID"))
                    if device is None or {device.udid, "*"} & set(self.options.unpaired):
                        self.write_packet(sock, tag, {"MessageType": "Result", "Number": 2})
                    else:
                        self.write_packet(sock, tag, {"PairRecordData": device.pairing.record(
                            binary=self.options.pair_record_form == "binary",
                            cert_form=self.options.cert_form)})
                elif kind == "Connect":
                    device = self.phone.device_by_id(request.get("DeviceID"))
                    wire = request.get("PortNumber", 0)
                    port = ((wire & 0xFF) << 8) | ((wire >> 8) & 0xFF)
                    if device is None:
                        self.write_packet(sock, tag, {"MessageType": "Result", "Number": 2})
                        continue
                    if port != LOCKDOWN_PORT and device.service_at(port) is None:
                        self.write_packet(sock, tag, {"MessageType": "Result", "Number": 3})
                        continue
                    self.write_packet(sock, tag, {"MessageType": "Result", "Number": 0})
                    self.recorder.write(t="connected", conn=conn_id, udid=device.udid, port=port)
                    handed_on = True
                    self.phone.serve_port(sock, conn_id, device, port)
                    return
                else:
                    self.write_packet(sock, tag, {"MessageType": "Result", "Number": 1})
        except (PeerClosed, ConnectionError, plistlib.InvalidFileException, ValueError, OSError):
            pass
        finally:
            if not handed_on:
                self.recorder.write(t="close", conn=conn_id, service="usbmuxd")
            try:
                sock.close()
            except OSError:
                pass

    def listing(self, device):
        return {"DeviceID": device.device_id, "MessageType": "Attached",
                "Properties": {"ConnectionSpeed": 480000000, "ConnectionType": "USB",
                               "DeviceID": device.device_id, "LocationID": 0x01100000,
                               "ProductID": 0x12A8, "SerialNumber": device.udid,
                               "USBSerialNumber": device.udid.replace("-", "")}}


# ----------------------------------------------------------------------------------------------
# Entry


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    where = p.add_mutually_exclusive_group()
    where.add_argument("--socket", help="listen on UNIX:/path")
    where.add_argument("--tcp", help="listen on HOST:PORT (default 127.0.0.1:0, a free port)")
    p.add_argument("--devices", type=int, default=1, help="number of attached phones")
    p.add_argument("--apps", type=int, default=20, help="user apps per phone")
    p.add_argument("--batch", type=int, default=40, help="apps per Browse reply")
    p.add_argument("--browse-final", choices=["status-only", "empty-list"], default="status-only",
                   help="last Browse reply: {Status: Complete} alone, or with an empty list")
    p.add_argument("--hostile-names", action="store_true",
                   help="app names full of markup, quotes and scripts")
    p.add_argument("--product-version", default="17.4.1")
    p.add_argument("--value", action="append", default=[], metavar="KEY=JSON",
                   help="GetValue value override, e.g. UniqueDeviceID=5")
    p.add_argument("--value-reply", action="append", default=[], metavar="KEY=JSON",
                   help="whole GetValue reply for KEY, e.g. DeviceName={\"Error\":\"DeviceLocked\"}")
    p.add_argument("--startsession-patch", metavar="JSON",
                   help="keys to change in the StartSession reply (null removes)")
    p.add_argument("--startservice-patch", metavar="JSON",
                   help="keys to change in the StartService reply, e.g. {\"Port\": -1}")
    p.add_argument("--no-service-ssl", dest="service_ssl", action="store_false",
                   help="StartService without EnableServiceSSL: plain service connections")
    p.add_argument("--browse-script", metavar="JSON",
                   help="list of Browse replies sent verbatim instead of the app list;\n"
                        "the connection closes after the last one")
    p.add_argument("--uninstall-script", metavar="JSON",
                   help="list of Uninstall replies sent verbatim, then the connection closes")
    p.add_argument("--uninstall-fail", action="append", default=[], metavar="BUNDLE",
                   help="Uninstall of BUNDLE fails with an ErrorDescription")
    p.add_argument("--uninstall-delay", type=float, default=0, metavar="MS")
    p.add_argument("--icon-reply", action="append", default=[], metavar="BUNDLE=JSON",
                   help="verbatim icon reply, e.g. a={\"pngData\":{\"$data\":\"\"}}")
    p.add_argument("--icon-delay", type=float, default=0, metavar="MS", help="delay per icon")
    p.add_argument("--tls", choices=["any", "1.2", "1.3", "legacy"], default="any",
                   help="protocol versions the phone accepts (legacy: TLS 1.0 only)")
    p.add_argument("--weak-certs", action="store_true",
                   help="1024-bit RSA keys and SHA-1 signatures, as in old pairing records")
    p.add_argument("--key-form", choices=["pkcs1", "pkcs8"], default="pkcs1")
    p.add_argument("--cert-form", choices=["pem", "der"], default="pem",
                   help="how the record stores certificates")
    p.add_argument("--pair-record-form", choices=["xml", "binary"], default="xml")
    p.add_argument("--binary-replies", action="store_true", help="answer in binary plists")
    p.add_argument("--wrong-device-cert", action="store_true",
                   help="the phone presents a certificate of another pairing")
    p.add_argument("--reject-host-cert", action="store_true",
                   help="the phone trusts another pairing's root, so refuses the host")
    p.add_argument("--unpaired", action="append", default=[], metavar="UDID",
                   help="ReadPairRecord for UDID (\"*\": every phone) fails")
    p.add_argument("--fault", action="append", default=[], metavar="POINT[@N]:KIND[:ARG]",
                   help="POINT: getvalue startsession startservice browse uninstall icon tls\n"
                        "KIND: close oversize truncated short-length non-plist empty-body\n"
                        "      array-root binary error[:NAME] hang[:SECONDS]")
    p.add_argument("--pki-cache", metavar="DIR",
                   help="reuse pairing material made by earlier runs (made once per profile)")
    p.add_argument("--record", metavar="FILE", help="append every exchange as JSON lines")
    p.add_argument("--dump-pairing", metavar="DIR",
                   help="also write each phone's record (<udid>.plist) and PEMs into DIR")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (the parent died)")
    return p.parse_args(argv)


def main(argv=None):
    options = parse_args(sys.argv[1:] if argv is None else argv)
    workdir = tempfile.mkdtemp(prefix="fake-iphone-")
    try:
        recorder = Recorder(options.record)
        phone = Phone(options, workdir, recorder)
        if options.dump_pairing:
            os.makedirs(options.dump_pairing, exist_ok=True)
            for d in phone.devices:
                with open(os.path.join(options.dump_pairing, d.udid + ".plist"), "wb") as f:
                    f.write(d.pairing.record())
                for label, ident in (("root", d.pairing.root), ("host", d.pairing.host),
                                     ("device", d.pairing.device)):
                    shutil.copy(ident.cert_path,
                                os.path.join(options.dump_pairing, "%s-%s.pem" % (d.udid, label)))
                    shutil.copy(ident.key_path,
                                os.path.join(options.dump_pairing, "%s-%s.key" % (d.udid, label)))
        if options.socket:
            if not options.socket.startswith("UNIX:"):
                sys.exit("--socket takes UNIX:/path")
            path = options.socket[5:]
            if os.path.exists(path):
                os.unlink(path)
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(path)
            address = "UNIX:" + path
        else:
            host, _, port = (options.tcp or "127.0.0.1:0").rpartition(":")
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind((host or "127.0.0.1", int(port)))
            address = "%s:%d" % server.getsockname()
        server.listen(64)
        mux = Usbmuxd(phone, options)
        def stop(*_):
            shutil.rmtree(workdir, ignore_errors=True)
            if options.socket:
                try:
                    os.unlink(options.socket[5:])
                except OSError:
                    pass
            os._exit(0)
        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        if options.exit_on_stdin_eof:
            def watch():
                sys.stdin.read()
                stop()
            threading.Thread(target=watch, daemon=True).start()
        for d in phone.devices:
            print("DEVICE %d %s" % (d.device_id, d.udid), flush=True)
        print("READY " + address, flush=True)
        # A signal may land on any thread; waking up now and then lets the main thread run
        # the handler instead of sleeping in accept() for ever.
        server.settimeout(0.5)
        while True:
            try:
                client, _ = server.accept()
            except socket.timeout:
                continue
            if client.family == socket.AF_INET:
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=mux.serve, args=(client,), daemon=True).start()
    except KeyboardInterrupt:
        pass
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
