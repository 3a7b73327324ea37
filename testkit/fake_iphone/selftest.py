#!/usr/bin/python3
"""Walks the fake iPhone's whole road with Python's own client code, so a fault in the fake shows
here and not as a puzzling failure of the C++ tests.  Run: /usr/bin/python3 selftest.py"""

import json
import os
import plistlib
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from patience import long_wait  # noqa: E402

# Every exchange with the fake is bounded: a fake that stops answering fails the walk, after
# the one generous wait, rather than holding it until the test's time-out.
socket.setdefaulttimeout(long_wait())


def start(*args):
    record = tempfile.NamedTemporaryFile(suffix=".jsonl", delete=False).name
    # setpriv: the fake dies with this test, even when the test is killed outright.
    proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", sys.executable,
                             os.path.join(HERE, "fake_iphone.py"), "--record", record, *args],
                            stdout=subprocess.PIPE)
    deadline = time.monotonic() + long_wait()
    out = b""
    while b"READY " not in out or not out.endswith(b"\n"):
        left = deadline - time.monotonic()
        chunk = b""
        if left > 0 and select.select([proc.stdout], [], [], left)[0]:
            chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            proc.kill()
            raise AssertionError("the fake did not get ready: %r" % out)
        out += chunk
    line = out[out.index(b"READY "):].decode().split()
    host, _, port = line[1].rpartition(":")
    return proc, (host, int(port)), record


def mux(addr, request, tag=7):
    s = socket.create_connection(addr)
    body = plistlib.dumps(request)
    s.sendall(struct.pack("<IIII", 16 + len(body), 1, 8, tag) + body)
    size, _, _, rtag = struct.unpack("<IIII", exact(s, 16))
    assert rtag == tag
    return s, plistlib.loads(exact(s, size - 16))


def exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("early eof")
        data += chunk
    return data


def send(s, value):
    body = plistlib.dumps(value, sort_keys=False)
    s.sendall(struct.pack(">I", len(body)) + body)


def recv(s):
    (n,) = struct.unpack(">I", exact(s, 4))
    return plistlib.loads(exact(s, n))


def connect(addr, device_id, port):
    s, reply = mux(addr, {"MessageType": "Connect", "DeviceID": device_id,
                          "PortNumber": ((port & 0xFF) << 8) | (port >> 8)})
    assert reply["Number"] == 0, reply
    return s


def tls(s, record, folder):
    cert = os.path.join(folder, "host.pem")
    key = os.path.join(folder, "host.key")
    root = os.path.join(folder, "root.pem")
    for path, field in ((cert, "HostCertificate"), (key, "HostPrivateKey"),
                        (root, "RootCertificate")):
        with open(path, "wb") as f:
            f.write(record[field])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_verify_locations(root)
    ctx.load_cert_chain(cert, key)
    return ctx.wrap_socket(s, server_hostname="Device")


def service(addr, device_id, record, folder, name):
    lock = connect(addr, device_id, 62078)
    send(lock, {"Label": "selftest", "Request": "StartSession", "HostID": record["HostID"],
                "SystemBUID": record["SystemBUID"]})
    assert recv(lock)["EnableSessionSSL"] is True
    lock = tls(lock, record, folder)
    send(lock, {"Request": "StartService", "Service": name})
    reply = recv(lock)
    s = connect(addr, device_id, reply["Port"])
    if reply.get("EnableServiceSSL"):
        s = tls(s, record, folder)
    lock.close()
    return s


def main():
    proc, addr, record_path = start("--apps", "95", "--batch", "40", *sys.argv[1:])
    folder = tempfile.mkdtemp()
    try:
        _, reply = mux(addr, {"MessageType": "ListDevices"})
        dev = reply["DeviceList"][0]
        udid = dev["Properties"]["SerialNumber"]
        _, reply = mux(addr, {"MessageType": "ReadPairRecord", "PairRecordID": udid})
        record = plistlib.loads(reply["PairRecordData"])
        lock = connect(addr, dev["DeviceID"], 62078)
        send(lock, {"Label": "selftest", "Request": "GetValue", "Key": "DeviceName"})
        assert recv(lock)["Value"] == "Fake iPhone 1"
        ip = service(addr, dev["DeviceID"], record, folder, "com.apple.mobile.installation_proxy")
        send(ip, {"Command": "Browse", "ClientOptions": {"ApplicationType": "User",
                                                         "ReturnAttributes": ["CFBundleIdentifier"]}})
        apps, replies = [], 0
        while True:
            reply = recv(ip)
            replies += 1
            apps += reply.get("CurrentList", [])
            if reply.get("Status") == "Complete":
                break
        assert len(apps) == 95 and replies == 4, (len(apps), replies)
        send(ip, {"Command": "Uninstall", "ApplicationIdentifier": apps[0]["CFBundleIdentifier"],
                  "ClientOptions": {}})
        statuses = []
        while True:
            reply = recv(ip)
            statuses.append(reply.get("Status"))
            if reply.get("Status") == "Complete":
                break
        sb = service(addr, dev["DeviceID"], record, folder, "com.apple.springboardservices")
        send(sb, {"command": "getIconPNGData", "bundleId": apps[1]["CFBundleIdentifier"]})
        png = recv(sb)["pngData"]
        assert png.startswith(b"\x89PNG\r\n\x1a\n"), png[:8]
        with open(record_path) as f:
            events = [json.loads(line) for line in f]
        tls_events = [e for e in events if e["t"] == "tls"]
        assert all(e["ok"] and e["sni"] == "Device" for e in tls_events), tls_events
        assert len(tls_events) == 4, tls_events
        print("selftest ok: %d apps in %d replies, uninstall %s, icon %d bytes, %s" %
              (len(apps), replies, statuses, len(png), tls_events[0]["version"]))
    finally:
        proc.terminate()
        proc.wait(long_wait())


if __name__ == "__main__":
    main()
