#!/usr/bin/python3
"""A scripted stand-in for usbmuxd and for the device service behind a "Connect".

Standard library only (plistlib, socket), so it shares no codec with the C++ under test.

    fake_usbmuxd.py --script SCRIPT.json --record RECORD.jsonl [--unix PATH]

Listens on 127.0.0.1 with a free port (or on a Unix socket at PATH) and prints one line, the
value for USBMUXD_SOCKET_ADDRESS ("127.0.0.1:PORT" or "UNIX:PATH"), once it accepts.

SCRIPT: {"connections": [[step, ...], ...]}. The n-th accepted connection runs the n-th list;
connections beyond the lists are closed at once. Steps:
    {"expect": "packet"|"frame", ...}   read one usbmuxd packet (16-byte header + plist) or one
                                        device frame (u32 big-endian length + plist), record it,
                                        then answer with one of:
        "reply": VALUE                  a packet/frame holding VALUE ("format": "xml"|"binary";
                                        a packet's "header": [version, type, tag] overrides
                                        1, 8 and the request's tag)
        "raw": "HEX"                    these bytes exactly (broken replies)
    {"send_raw": "HEX"}                 send bytes without reading first
    {"close": true}                     close the connection now
After the last step the fake keeps reading until the client closes, recording stray bytes.

VALUE is JSON: strings, integers (any size), booleans, reals, arrays, objects (key order kept);
{"$data": "BASE64"} is a data value.

RECORD: one JSON line per request, written before the answer goes out:
    {"conn": N, "kind": "packet"|"frame", "header": [size, version, type, tag] (packets),
     "length": body bytes, "format": "xml"|"binary"|"invalid", "keys": [top-level keys in
     order], "value": VALUE, "body": the body as text}
and {"conn": N, "kind": "trailing", "length": n} for bytes after the script's end.
"""
import argparse
import base64
import json
import os
import plistlib
import socket
import struct
import sys
import threading

lock = threading.Lock()


def to_json(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, (bytes, bytearray)):
        return {"$data": base64.b64encode(value).decode()}
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, plistlib.UID):
        return {"$uid": value.data}
    if hasattr(value, "isoformat"):
        return {"$date": value.isoformat()}
    return value


def from_json(value):
    if isinstance(value, dict):
        if list(value.keys()) == ["$data"]:
            return base64.b64decode(value["$data"])
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def record(out, entry):
    with lock:
        out.write(json.dumps(entry) + "\n")
        out.flush()


def parse_body(body):
    try:
        value = plistlib.loads(body)
        fmt = "binary" if body.startswith(b"bplist00") else "xml"
    except Exception:  # the client sent something plistlib cannot read
        return "invalid", None
    return fmt, value


def serve(conn, index, steps, out):
    try:
        for step in steps:
            if step.get("close"):
                return
            if "send_raw" in step:
                conn.sendall(bytes.fromhex(step["send_raw"]))
                continue
            kind = step["expect"]
            tag = 0
            if kind == "packet":
                header = read_exact(conn, 16)
                if header is None:
                    return
                size, version, mtype, tag = struct.unpack("<IIII", header)
                body = read_exact(conn, max(size - 16, 0))
                entry = {"header": [size, version, mtype, tag]}
            else:
                prefix = read_exact(conn, 4)
                if prefix is None:
                    return
                (length,) = struct.unpack(">I", prefix)
                body = read_exact(conn, length)
                entry = {}
            if body is None:
                return
            fmt, value = parse_body(body)
            entry.update({"conn": index, "kind": kind, "length": len(body), "format": fmt,
                          "keys": list(value.keys()) if isinstance(value, dict) else None,
                          "value": to_json(value), "body": body.decode("utf-8", "replace")})
            record(out, entry)
            if "raw" in step:
                conn.sendall(bytes.fromhex(step["raw"]))
            elif "reply" in step:
                fmt = plistlib.FMT_BINARY if step.get("format") == "binary" else plistlib.FMT_XML
                payload = plistlib.dumps(from_json(step["reply"]), fmt=fmt, sort_keys=False)
                if kind == "packet":
                    version, mtype, rtag = step.get("header", [1, 8, tag])
                    conn.sendall(struct.pack("<IIII", len(payload) + 16, version, mtype, rtag) + payload)
                else:
                    conn.sendall(struct.pack(">I", len(payload)) + payload)
        stray = 0
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            stray += len(chunk)
        if stray:
            record(out, {"conn": index, "kind": "trailing", "length": stray})
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--unix")
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    out = open(args.record, "a")
    if args.unix:
        if os.path.exists(args.unix):
            os.unlink(args.unix)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(args.unix)
        address = "UNIX:" + args.unix
    else:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % server.getsockname()[1]
    server.listen(16)
    print(address, flush=True)
    connections = script.get("connections", [])
    index = 0
    while True:
        conn, _ = server.accept()
        if conn.family == socket.AF_INET:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        steps = connections[index] if index < len(connections) else [{"close": True}]
        threading.Thread(target=serve, args=(conn, index, steps, out), daemon=True).start()
        index += 1


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
