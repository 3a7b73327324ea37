#!/usr/bin/python3
"""A fake Android phone speaking ADB messages over loopback TCP, as adbd does to `adb connect`.

Standard library only, with its own message codec, so faults in the client under test cannot
hide behind shared code. Prints the listening port on stdout when ready.

    fake_adb_phone.py --port 0 --commands FILE.json [--features shell_v2,cmd] [--auth MODE] ...

Command table (JSON): {"commands": {"CMD": {"stdout": "...", "stderr": "...", "exit": 0,
"delay": 0.0, "chunks": 1, "stdout_bytes": N, "close_connection": false, ...}}}.
  stdout / stderr   text sent on the stream (stderr only reaches a v2 client separately)
  stdout_bytes      N bytes of generated output instead of "stdout" (large outputs)
  chunks            split the output into this many WRTE messages (or v2 packets)
  delay             seconds to wait before answering
  exit              exit code (shell v2 only)
  close_connection  drop the whole connection after sending the output (a phone unplugged)
  refuse            answer OPEN with CLSE (service refused)
  cnxn_after        send CNXN on the established connection after the output
  stall_mid_header  send half a message header and then nothing
  unsolicited_wrte  before OKAY-ing our first WRTE, send one more WRTE (flow-control test)
  orphan_wrte       first send a WRTE(4242, 0xDEAD) for a stream the host never opened
  phone_open        first open a stream of the phone's own to this service name
A command not in the table: "echo X" prints X and a newline, "cat" echoes what it is sent
until the host closes; anything else fails as the phone's shell does (exit 127).

Authentication (--auth):
  none        answer CNXN with CNXN (a phone that trusts any host)
  verify      ask with AUTH(TOKEN); accept a signature made with one of the --trusted-key keys;
              on an uploaded public key, act by --on-new-key (accept, refuse, silent)
  keep-asking answer every AUTH with a new AUTH(TOKEN)
  accept-any  ask with AUTH(TOKEN), then accept any signature without checking (test switch)
Faults (--fault): silent (never answer), close-early (drop the connection after the host's
CNXN), stale (send leftover OKAY/WRTE/CLSE before the first answer).
--transcript FILE writes one JSON line per message received ("rx") and sent ("tx").
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

A_CNXN = 0x4E584E43
A_CLSE = 0x45534C43
A_AUTH = 0x48545541
A_OPEN = 0x4E45504F
A_WRTE = 0x45545257
A_OKAY = 0x59414B4F
A_STLS = 0x534C5453
NAMES = {A_CNXN: "CNXN", A_CLSE: "CLSE", A_AUTH: "AUTH", A_OPEN: "OPEN",
         A_WRTE: "WRTE", A_OKAY: "OKAY", A_STLS: "STLS"}
HEADER = struct.Struct("<6I")
MAX_PAYLOAD_LIMIT = 1024 * 1024
SHA1_DIGEST_INFO = bytes.fromhex("3021300906052b0e03021a05000414")


class ProtocolError(Exception):
    pass


class Closed(Exception):
    pass


def parse_android_public_key(text):
    """Returns (n, e) from the Android public-key text form, checking the record's consistency."""
    text = text.strip().rstrip("\0").strip()
    b64 = text.split(" ", 1)[0]
    raw = base64.b64decode(b64, validate=True)
    if len(raw) != 524:
        raise ValueError("key record is %d bytes, not 524" % len(raw))
    words, n0inv = struct.unpack_from("<II", raw, 0)
    if words != 64:
        raise ValueError("modulus word count %d" % words)
    n = int.from_bytes(raw[8:264], "little")
    rr = int.from_bytes(raw[264:520], "little")
    (e,) = struct.unpack_from("<I", raw, 520)
    if (n * n0inv) % (1 << 32) != (1 << 32) - 1:
        raise ValueError("n0inv does not match the modulus")
    if rr != pow(1 << 2048, 2, n):
        raise ValueError("rr does not match the modulus")
    return n, e


def verify_signature(n, e, token, signature):
    k = (n.bit_length() + 7) // 8
    if len(signature) != k:
        return False
    m = pow(int.from_bytes(signature, "big"), e, n).to_bytes(k, "big")
    t = SHA1_DIGEST_INFO + token
    expected = b"\x00\x01" + b"\xff" * (k - len(t) - 3) + b"\x00" + t
    return m == expected


class Link:
    """One TCP connection to the host: framed ADB messages, one writer at a time."""

    def __init__(self, sock, transcript):
        self.sock = sock
        self.lock = threading.Lock()
        self.transcript = transcript
        self.max_payload = 4096
        self.alive = True

    def log(self, direction, cmd, a0, a1, payload):
        if self.transcript is None:
            return
        rec = {"dir": direction, "cmd": NAMES.get(cmd, "%08x" % cmd), "arg0": a0, "arg1": a1,
               "len": len(payload), "t": time.time()}
        if len(payload) <= 256:
            rec["payload"] = payload.decode("latin-1")
        self.transcript.write(rec)

    def recv_exact(self, n):
        chunks = []
        while n:
            b = self.sock.recv(min(n, 1 << 20))
            if not b:
                raise Closed()
            chunks.append(b)
            n -= len(b)
        return b"".join(chunks)

    def read(self):
        cmd, a0, a1, length, crc, magic = HEADER.unpack(self.recv_exact(HEADER.size))
        if cmd not in NAMES:
            raise ProtocolError("unknown command %08x" % cmd)
        if magic != cmd ^ 0xFFFFFFFF:
            raise ProtocolError("bad magic")
        if length > MAX_PAYLOAD_LIMIT:
            raise ProtocolError("payload too large: %d" % length)
        payload = self.recv_exact(length) if length else b""
        if crc != 0 and crc != sum(payload) & 0xFFFFFFFF:
            raise ProtocolError("bad checksum")
        self.log("rx", cmd, a0, a1, payload)
        return cmd, a0, a1, payload

    def send(self, cmd, a0, a1, payload=b""):
        header = HEADER.pack(cmd, a0, a1, len(payload), sum(payload) & 0xFFFFFFFF,
                             cmd ^ 0xFFFFFFFF)
        with self.lock:
            self.log("tx", cmd, a0, a1, payload)
            self.sock.sendall(header + payload)

    def send_raw(self, data):
        with self.lock:
            self.sock.sendall(data)


class Transcript:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()

    def write(self, rec):
        with self.lock:
            self.f.write(json.dumps(rec) + "\n")


class Stream:
    """One stream opened by the host: a service running on its own thread."""

    def __init__(self, phone, local_id, remote_id):
        self.phone = phone
        self.local_id = local_id
        self.remote_id = remote_id
        self.cond = threading.Condition()
        self.okays = 0
        self.inbox = []
        self.closed = False

    # Called by the connection's reader.
    def on_message(self, cmd, payload):
        with self.cond:
            if cmd == A_OKAY:
                self.okays += 1
            elif cmd == A_WRTE:
                self.inbox.append(payload)
            elif cmd == A_CLSE:
                self.closed = True
            self.cond.notify_all()

    def mark_closed(self):
        """Marks the stream closed; returns whether it was closed already."""
        with self.cond:
            already = self.closed
            self.closed = True
            self.cond.notify_all()
            return already

    def send(self, cmd, payload=b""):
        self.phone.link.send(cmd, self.local_id, self.remote_id, payload)

    def write(self, data):
        """One WRTE, then wait for the host's OKAY, as adbd's flow control does."""
        with self.cond:
            if self.closed:
                raise Closed()
            before = self.okays
        self.send(A_WRTE, data)
        with self.cond:
            while self.okays == before and not self.closed and self.phone.link.alive:
                self.cond.wait(1.0)
            if self.okays == before:
                raise Closed()

    def write_all(self, data):
        step = self.phone.link.max_payload
        for i in range(0, len(data), step):
            self.write(data[i:i + step])

    def close(self):
        if not self.mark_closed():
            self.send(A_CLSE)

    def next_input(self):
        with self.cond:
            while not self.inbox and not self.closed and self.phone.link.alive:
                self.cond.wait(1.0)
            if self.inbox:
                return self.inbox.pop(0)
            return None


def generated_bytes(n):
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\n"
    reps = n // len(line) + 1
    return (line * reps)[:n]


def v2_packet(kind, data):
    return struct.pack("<BI", kind, len(data)) + data


class Phone:
    def __init__(self, args, commands, trusted_keys, sock, transcript):
        self.args = args
        self.commands = commands
        self.trusted = list(trusted_keys)
        self.link = Link(sock, transcript)
        self.streams = {}
        self.next_id = 1000
        self.token = None
        self.connected = False
        self.features = [f for f in args.features.split(",") if f]

    def banner(self):
        return ("device::ro.product.name=fake;ro.product.model=Fake Phone;"
                "ro.product.device=fake;features=" + ",".join(self.features)).encode()

    def send_cnxn(self):
        self.connected = True
        self.link.send(A_CNXN, 0x01000000, self.args.max_payload, self.banner())

    def ask_auth(self):
        self.token = os.urandom(20)
        self.link.send(A_AUTH, 1, 0, self.token)

    def run(self):
        try:
            self.loop()
        except (Closed, ConnectionError, OSError):
            pass
        except ProtocolError as e:
            print("fake phone: protocol error: %s" % e, file=sys.stderr, flush=True)
        finally:
            self.link.alive = False
            for s in list(self.streams.values()):
                with s.cond:
                    s.cond.notify_all()
            try:
                self.link.sock.close()
            except OSError:
                pass

    def loop(self):
        fault = self.args.fault
        while True:
            cmd, a0, a1, payload = self.link.read()
            if cmd == A_CNXN:
                self.link.max_payload = max(1, min(a1, self.args.max_payload))
                if fault == "silent":
                    continue
                if fault == "close-early":
                    return
                if fault == "stale":
                    self.link.send(A_OKAY, 7, 8)
                    self.link.send(A_WRTE, 7, 8, b"old")
                    self.link.send(A_CLSE, 7, 8)
                if self.args.auth == "none":
                    self.send_cnxn()
                else:
                    self.ask_auth()
            elif cmd == A_AUTH:
                self.on_auth(a0, payload)
            elif cmd == A_OPEN:
                if not self.connected:
                    raise ProtocolError("OPEN before the connection was accepted")
                self.on_open(a0, payload)
            elif cmd in (A_OKAY, A_WRTE, A_CLSE):
                stream = self.streams.get(a1)
                if stream is None or (stream.remote_id != a0 and a0 != 0):
                    if cmd != A_CLSE:
                        self.link.send(A_CLSE, 0, a0)
                    continue
                if cmd == A_WRTE:
                    self.link.send(A_OKAY, stream.local_id, stream.remote_id)
                if cmd == A_CLSE:
                    self.streams.pop(a1, None)
                    # adbd closes its side too and says so; the host ignores it if it is gone.
                    if not stream.mark_closed():
                        self.link.send(A_CLSE, stream.local_id, stream.remote_id)
                stream.on_message(cmd, payload)
            elif cmd == A_STLS:
                raise ProtocolError("unexpected STLS from host")

    def on_auth(self, kind, payload):
        mode = self.args.auth
        if mode == "keep-asking":
            self.ask_auth()
            return
        if kind == 2:
            if self.token is None:
                raise ProtocolError("signature before a token was sent")
            ok = mode == "accept-any" or any(
                verify_signature(n, e, self.token, payload) for n, e in self.trusted)
            if ok:
                self.send_cnxn()
            else:
                self.ask_auth()
        elif kind == 3:
            text = payload.rstrip(b"\0").decode("ascii")
            try:
                key = parse_android_public_key(text)
            except ValueError as e:
                raise ProtocolError("bad public key: %s" % e)
            if self.args.keys_out:
                with open(self.args.keys_out, "a") as f:
                    f.write(text + "\n")
            if self.args.on_new_key == "accept":
                time.sleep(self.args.approve_delay)
                self.trusted.append(key)
                self.send_cnxn()
            elif self.args.on_new_key == "refuse":
                self.ask_auth()
            # "silent": the user never answers the dialog.
        else:
            raise ProtocolError("AUTH type %d from host" % kind)

    def on_open(self, remote_id, payload):
        if not payload.endswith(b"\0"):
            raise ProtocolError("OPEN payload without NUL")
        service = payload[:-1].decode("utf-8", "replace")
        local_id = self.next_id
        self.next_id += 1
        stream = Stream(self, local_id, remote_id)
        reply = None
        v2 = False
        if service.startswith("shell,v2,") or service.startswith("shell,v2:"):
            v2 = True
            command = service.split(":", 1)[1]
        elif service.startswith("shell:"):
            command = service[len("shell:"):]
        elif service.startswith("exec:"):
            command = service[len("exec:"):]
        else:
            self.link.send(A_CLSE, 0, remote_id)
            return
        reply = self.commands.get(command)
        if reply is not None and reply.get("refuse"):
            self.link.send(A_CLSE, 0, remote_id)
            return
        self.streams[local_id] = stream
        stream.send(A_OKAY)
        threading.Thread(target=self.serve, args=(stream, command, reply, v2),
                         daemon=True).start()

    def serve(self, stream, command, reply, v2):
        try:
            self.serve_command(stream, command, reply, v2)
        except Closed:
            pass
        except OSError:
            pass

    def serve_command(self, stream, command, reply, v2):
        if reply is None:
            if command.startswith("echo "):
                reply = {"stdout": command[5:] + "\n"}
            elif command == "echo":
                reply = {"stdout": "\n"}
            elif command == "cat":
                while True:
                    data = stream.next_input()
                    if data is None:
                        break
                    stream.write_all(v2_packet(1, data) if v2 else data)
                stream.close()
                return
            else:
                reply = {"stderr": "/system/bin/sh: %s: inaccessible or not found\n"
                        % command.split(" ")[0], "exit": 127}
        time.sleep(reply.get("delay", 0))
        if reply.get("flood_wrte"):
            self.flood(stream, int(reply["flood_wrte"]), int(reply.get("flood_bytes", 4096)))
            return
        if reply.get("stall_mid_header"):
            self.link.send_raw(HEADER.pack(A_WRTE, stream.local_id, stream.remote_id, 4, 0, 0)[:12])
            time.sleep(3600)
            return
        if "stdout_bytes" in reply:
            out = generated_bytes(int(reply["stdout_bytes"]))
        else:
            out = reply.get("stdout", "").encode()
        err = reply.get("stderr", "").encode()
        chunks = max(1, int(reply.get("chunks", 1)))
        if reply.get("orphan_wrte"):
            # Data for a stream the host never opened: the host must refuse it.
            self.link.send(A_WRTE, 4242, 0xDEAD, b"lost")
        if reply.get("phone_open"):
            # The phone opens a stream of its own (reverse forwarding).
            self.link.send(A_OPEN, 777, 0, reply["phone_open"].encode() + b"\0")
        if reply.get("unsolicited_wrte"):
            # Two WRTE messages back to back, the second before the host acknowledged the first.
            stream.send(A_WRTE, b"early-")
        pieces = split(out, chunks)
        if v2:
            for p in pieces:
                if p:
                    stream.write_all(v2_packet(1, p))
            if err:
                stream.write_all(v2_packet(2, err))
            stream.write(v2_packet(3, bytes([int(reply.get("exit", 0)) & 0xFF])))
        else:
            for p in pieces:
                if p:
                    stream.write_all(p)
            if err:
                stream.write_all(err)
        if reply.get("cnxn_after"):
            self.link.send(A_CNXN, 0x01000000, self.args.max_payload, self.banner())
            return
        if reply.get("close_connection"):
            self.link.sock.shutdown(socket.SHUT_RDWR)
            return
        stream.close()


    def flood(self, stream, count, size):
        """A phone that ignores flow control: `count` WRTEs without waiting for any OKAY,
        whatever the host says meanwhile, then CLSE."""
        data = generated_bytes(size)
        for _ in range(count):
            stream.send(A_WRTE, data)
        stream.send(A_CLSE)


def split(data, n):
    if n <= 1 or not data:
        return [data]
    size = (len(data) + n - 1) // n
    return [data[i:i + size] for i in range(0, len(data), size)]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--commands", help="JSON command table")
    p.add_argument("--features", default="shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,abb")
    p.add_argument("--auth", default="none",
                   choices=["none", "verify", "keep-asking", "accept-any"])
    p.add_argument("--trusted-key", action="append", default=[],
                   help="file with an Android public-key text (e.g. adbkey.pub)")
    p.add_argument("--on-new-key", default="accept", choices=["accept", "refuse", "silent"])
    p.add_argument("--approve-delay", type=float, default=0.0)
    p.add_argument("--keys-out", help="append every uploaded public key text to this file")
    p.add_argument("--fault", default="", choices=["", "silent", "close-early", "stale"])
    p.add_argument("--max-payload", type=lambda s: int(s, 0), default=MAX_PAYLOAD_LIMIT)
    p.add_argument("--transcript")
    p.add_argument("--once", action="store_true", help="serve one connection, then exit")
    args = p.parse_args()

    commands = {}
    if args.commands:
        with open(args.commands) as f:
            commands = json.load(f).get("commands", {})
    trusted = []
    for path in args.trusted_key:
        with open(path) as f:
            trusted.append(parse_android_public_key(f.read()))
    transcript = Transcript(args.transcript) if args.transcript else None

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(8)
    print(server.getsockname()[1], flush=True)
    while True:
        sock, _ = server.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        phone = Phone(args, commands, trusted, sock, transcript)
        t = threading.Thread(target=phone.run, daemon=True)
        t.start()
        if args.once:
            t.join()
            return


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
