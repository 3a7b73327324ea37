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
  flood_clse N      after "stdout" in one WRTE, N CLSE messages at once, then a WRTE "after"
  orphan_wrte       first send a WRTE(4242, 0xDEAD) for a stream the host never opened
  phone_open        first open a stream of the phone's own to this service name (see below)
A service "tcp:<port>" echoes what it is sent until the host closes, unless its entry in the
table (keyed by the service text) says otherwise: refuse, stdout_bytes (sent without reading),
close_connection (with stdout_bytes: drop the link after them), stray_okay, ack_delay (seconds before each
OKAY to the host's WRTE), silent_open (never answer the OPEN). Commands and tcp services also
take the flow-control faults listed above prepare_stream_faults. "reverse:..." services answer the entry's "answer" (default "OKAY")
on the stream and close it; with phone_open they first open a stream of their own.
With "answer_bytes" N a reverse service answers N bytes of generated data instead.
Streams the phone opens (phone_open, phone_open_count N, phone_send TEXT): ids from 777 up;
once the host's OKAY accepts one, it sends TEXT and then echoes until the host closes it.
A command not in the table is read into words as the phone's shell reads it, quotes removed
and $NAME expanded (see shell_words; the fake's shell has no variables set): "echo X" prints X
and a newline, "seq [FIRST] LAST" the numbers, "cat", "sort" and "cat > PATH" read their input
to the end (see serve_input_command); "sh" and the interactive shell ("shell,...,pty:") run the
host's input line by line until "exit" (see serve_line_shell); "stat -- PATH", "stat -c '%s %n'
[--] PATH...", "am start P/P.A" and "cmd package install|uninstall ..." answer as a phone does
(see serve_extra_command; files from the "sync:" entry's "files" and "sizes"); anything else
fails as the phone's shell does (exit 127), and a line using what shell_words does not model
fails with exit 2.

The services "sync:", "reboot:...", "root:", "remount:", "enable-verity:" and "disable-verity:"
are served by serve_phone_service; the table's key "sync:" holds their settings (files on the
phone, reply split points, failures; see PhoneFiles and serve_sync).

As strict as adbd: once the phone's CNXN has offered --max-payload, a message from the host with
more payload drops the link; a service name (OPEN) and a sync path are read up to their first NUL; a sync request
whose length field passes 1024 bytes is answered FAIL "path too long" and ends the sync service.

Authentication (--auth):
  none        answer CNXN with CNXN (a phone that trusts any host)
  verify      ask with AUTH(TOKEN); accept a signature made with one of the --trusted-key keys;
              on an uploaded public key, act by --on-new-key (accept, refuse, silent)
  keep-asking answer every AUTH with a new AUTH(TOKEN)
  accept-any  ask with AUTH(TOKEN), then accept any signature without checking (test switch)
Faults (--fault): silent (never answer), close-early (drop the connection after the host's
CNXN), stale (send leftover OKAY/WRTE/CLSE before the first answer).
--transcript FILE writes one JSON line per message received ("rx") and sent ("tx").
--deaf-to-close: the host's CLSE of a stream is neither answered nor acted on (a service that
hangs on regardless).
"""
import argparse
import base64
import functools
import hashlib
import json
import os
import re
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
# The longest path (for SEND: "path,mode") adbd's sync service takes.
SYNC_MAX_PATH = 1024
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
        self.accepted = MAX_PAYLOAD_LIMIT  # until the phone's CNXN offers its own
        self.alive = True

    def log(self, direction, cmd, a0, a1, payload):
        if self.transcript is None:
            return
        rec = {"dir": direction, "cmd": NAMES.get(cmd, "%08x" % cmd), "arg0": a0, "arg1": a1,
               "len": len(payload), "t": time.time()}
        if len(payload) <= 256:
            rec["payload"] = bytes(payload).decode("latin-1")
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
        if length > self.accepted:
            # adbd reads no message past the payload it offered and drops the link instead.
            if self.transcript is not None:
                self.transcript.write({"dir": "rx", "cmd": NAMES[cmd], "arg0": a0, "arg1": a1,
                                       "len": length, "dropped": True, "t": time.time()})
            raise ProtocolError("message of %d bytes past the offered %d: link dropped"
                                % (length, self.accepted))
        payload = self.recv_exact(length) if length else b""
        if crc != 0 and crc != sum(payload) & 0xFFFFFFFF:
            raise ProtocolError("bad checksum")
        self.log("rx", cmd, a0, a1, payload)
        return cmd, a0, a1, payload

    def send(self, cmd, a0, a1, payload=b""):
        header = HEADER.pack(cmd, a0, a1, len(payload), checksum(payload), cmd ^ 0xFFFFFFFF)
        with self.lock:
            self.log("tx", cmd, a0, a1, payload)
            if len(payload) < BIG_PAYLOAD:
                self.sock.sendall(header + payload)
            else:  # no copy of a large payload
                self.sock.sendall(header)
                self.sock.sendall(payload)

    def send_raw(self, data):
        with self.lock:
            self.sock.sendall(data)

    def send_many(self, cmd, arg0, arg1, count):
        """`count` empty messages at once, noted as one transcript entry with their count."""
        if self.transcript is not None:
            self.transcript.write({"dir": "tx", "cmd": NAMES[cmd], "arg0": arg0, "arg1": arg1,
                                   "len": 0, "count": count, "t": time.time()})
        self.send_raw(HEADER.pack(cmd, arg0, arg1, 0, 0, cmd ^ 0xFFFFFFFF) * count)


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

    def write_all(self, *parts):
        """Sends the parts back to back in WRTE messages of the link's maximum payload. Messages
        are views into the parts; only one that spans two parts is copied together."""
        step = self.phone.link.max_payload
        pending, size = [], 0
        for part in parts:
            view = memoryview(part)
            while view:
                piece = view[:step - size]
                view = view[len(piece):]
                pending.append(piece)
                size += len(piece)
                if size == step:
                    self.write(pending[0] if len(pending) == 1 else b"".join(pending))
                    pending, size = [], 0
        if pending:
            self.write(pending[0] if len(pending) == 1 else b"".join(pending))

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


@functools.lru_cache(maxsize=4)
def generated_bytes(n):
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\n"
    reps = n // len(line) + 1
    return (line * reps)[:n]


# Payloads from this size on are sent without being copied, and their checksums remembered:
# generated output repeats message after message, and summing bytes one by one in Python is
# the slowest thing this fake would otherwise do.
BIG_PAYLOAD = 64 * 1024
_checksums = {}
_checksums_lock = threading.Lock()


def checksum(payload):
    if len(payload) < BIG_PAYLOAD:
        return sum(payload) & 0xFFFFFFFF
    view = memoryview(payload)
    if not view.readonly:  # only read-only views hash
        return sum(view) & 0xFFFFFFFF
    # Known by length and content hash: comparing the bytes themselves would cost more than the
    # hash, and a collision of both is beyond any test's reach.
    key = (len(view), hash(view))
    with _checksums_lock:
        known = _checksums.get(key)
    if known is not None:
        return known
    value = sum(view) & 0xFFFFFFFF
    with _checksums_lock:
        if len(_checksums) >= 64:
            _checksums.clear()
        _checksums[key] = value
    return value


def v2_packet(kind, data):
    return struct.pack("<BI", kind, len(data)) + data


class PhoneStream(Stream):
    """A stream the phone opens; the host's OKAY names its id."""

    def __init__(self, phone, local_id, greeting):
        Stream.__init__(self, phone, local_id, None)
        self.greeting = greeting


class ForwardingServices:
    """The services of port and reverse forwarding, mixed into Phone."""

    def acknowledge(self, stream):
        if hold_okay(self, stream):
            return
        delay = getattr(stream, "ack_delay", 0)
        if delay:
            threading.Timer(delay, self.link.send,
                            (A_OKAY, stream.local_id, stream.remote_id)).start()
        else:
            self.link.send(A_OKAY, stream.local_id, stream.remote_id)

    def open_service(self, stream, service):
        """tcp:<port> (an echo unless the table says otherwise) and reverse:... requests."""
        reply = self.commands.get(service, {})
        if reply.get("refuse"):
            self.link.send(A_CLSE, 0, stream.remote_id)
            return
        if reply.get("silent_open"):
            return  # never answers: neither OKAY nor CLSE
        stream.ack_delay = float(reply.get("ack_delay", 0))
        prepare_stream_faults(stream, reply)
        self.streams[stream.local_id] = stream
        stream.send(A_OKAY)
        target = self.serve_reverse if service.startswith("reverse:") else self.serve_tcp
        threading.Thread(target=self.serve_safely, args=(target, stream, reply),
                         daemon=True).start()

    def serve_safely(self, target, *args):
        try:
            target(*args)
        except (Closed, OSError):
            pass

    def serve_reverse(self, stream, reply):
        if reply.get("phone_open"):
            # A connection accepted on the phone before its answer to the request went out.
            self.open_phone_stream(reply["phone_open"], reply.get("phone_send", ""))
            time.sleep(0.2)
        if "answer_bytes" in reply:
            Replies(stream).generated(int(reply["answer_bytes"]))
        else:
            stream.write(reply.get("answer", "OKAY").encode())
        stream.close()

    def serve_tcp(self, stream, reply):
        if serve_stream_fault(self, stream, reply):
            return
        if "stdout_bytes" in reply:
            stream.write_all(generated_bytes(int(reply["stdout_bytes"])))
            if reply.get("close_connection"):
                self.link.sock.shutdown(socket.SHUT_RDWR)
                return
            stream.close()
            return
        if reply.get("stray_okay"):
            # An OKAY for no WRTE of the host's: must not upset its flow control.
            stream.send(A_OKAY)
        self.echo(stream)

    def echo(self, stream):
        while True:
            data = stream.next_input()
            if data is None:
                break
            stream.write_all(data)
        stream.close()

    def open_phone_stream(self, name, greeting):
        stream = PhoneStream(self, self.next_open_id, greeting)
        self.next_open_id += 1
        self.opening[stream.local_id] = stream
        self.link.send(A_OPEN, stream.local_id, 0, name.encode() + b"\0")

    def on_opening_answer(self, cmd, a0, a1):
        """The host's answer to a stream the phone opened: OKAY accepts it, CLSE refuses it."""
        stream = self.opening.get(a1)
        if stream is None:
            return False
        if cmd == A_OKAY:
            del self.opening[a1]
            stream.remote_id = a0
            self.streams[a1] = stream
            threading.Thread(target=self.serve_safely, args=(self.serve_opened, stream),
                             daemon=True).start()
        elif cmd == A_CLSE:
            del self.opening[a1]
        return True

    def serve_opened(self, stream):
        if stream.greeting:
            stream.write(stream.greeting.encode())
        self.echo(stream)


class Phone(ForwardingServices):
    def __init__(self, args, commands, trusted_keys, sock, transcript):
        self.args = args
        self.commands = commands
        self.trusted = list(trusted_keys)
        self.link = Link(sock, transcript)
        self.streams = {}
        self.next_id = 1000
        self.opening = {}  # streams the phone opened, waiting for the host's answer
        self.next_open_id = 777
        self.token = None
        self.connected = False
        self.features = [f for f in args.features.split(",") if f]

    def banner(self):
        return ("device::ro.product.name=fake;ro.product.model=Fake Phone;"
                "ro.product.device=fake;features=" + ",".join(self.features)).encode()

    def send_cnxn(self):
        self.connected = True
        # What the phone offers binds the host from here on.
        self.link.accepted = min(self.args.max_payload, MAX_PAYLOAD_LIMIT)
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
                if stream is None and self.on_opening_answer(cmd, a0, a1):
                    continue
                if stream is None or (stream.remote_id != a0 and a0 != 0):
                    if cmd != A_CLSE:
                        self.link.send(A_CLSE, 0, a0)
                    continue
                if cmd == A_WRTE:
                    self.acknowledge(stream)
                if cmd == A_CLSE and self.args.deaf_to_close:
                    continue  # the service goes on as if nothing came, and says nothing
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
        # adbd reads the service name up to its first NUL, whatever follows it.
        service = payload[:payload.index(b"\0")].decode("utf-8", "replace")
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
        elif is_interactive_shell(service):
            command = ""
        elif service.startswith("exec:"):
            command = service[len("exec:"):]
        elif service.startswith("tcp:") or service.startswith("reverse:"):
            self.open_service(stream, service)
            return
        elif is_phone_service(service):
            self.streams[local_id] = stream
            stream.send(A_OKAY)
            threading.Thread(target=self.serve, args=(stream, service, None, False, True),
                             daemon=True).start()
            return
        else:
            self.link.send(A_CLSE, 0, remote_id)
            return
        if command == "":
            command = "sh"  # no command: the phone's shell reads its commands from the stream
        reply = self.commands.get(command)
        if reply is not None and reply.get("refuse"):
            self.link.send(A_CLSE, 0, remote_id)
            return
        if reply is not None:
            prepare_stream_faults(stream, reply)
        truncate_before_install(self, command)
        self.streams[local_id] = stream
        stream.send(A_OKAY)
        threading.Thread(target=self.serve, args=(stream, command, reply, v2),
                         daemon=True).start()

    def serve(self, stream, command, reply, v2, phone_service=False):
        try:
            if phone_service:
                serve_phone_service(self, stream, command)
            elif reply is None and serve_extra_command(self, stream, command, v2):
                pass
            else:
                self.serve_command(stream, command, reply, v2)
        except Closed:
            pass
        except OSError:
            pass

    def serve_command(self, stream, command, reply, v2):
        if reply is None:
            if command == "sh":
                serve_line_shell(self, stream, v2)
                return
            if serve_input_command(stream, command, v2):
                return
            reply = shell_reply(command)
        time.sleep(reply.get("delay", 0))
        if serve_stream_fault(self, stream, reply):
            return
        if reply.get("flood_wrte"):
            self.flood(stream, int(reply["flood_wrte"]), int(reply.get("flood_bytes", 4096)))
            return
        if reply.get("flood_clse"):
            self.flood_close(stream, int(reply["flood_clse"]), reply.get("stdout", "").encode())
            return
        if reply.get("stall_mid_header"):
            self.link.send_raw(HEADER.pack(A_WRTE, stream.local_id, stream.remote_id, 4, 0, 0)[:12])
            if self.link.transcript is not None:
                # Tells a test that the stream's OKAY has gone out before it: from here a
                # phone that goes away has cut the command short, not refused it.
                self.link.transcript.write({"dir": "tx", "cmd": "WRTE", "arg0": stream.local_id,
                                            "arg1": stream.remote_id, "partial": 12,
                                            "t": time.time()})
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
            # The phone opens streams of its own (reverse forwarding).
            for _ in range(int(reply.get("phone_open_count", 1))):
                self.open_phone_stream(reply["phone_open"], reply.get("phone_send", ""))
        if reply.get("unsolicited_wrte"):
            # Two WRTE messages back to back, the second before the host acknowledged the first.
            stream.send(A_WRTE, b"early-")
        pieces = split(out, chunks)
        if v2:
            for p in pieces:
                if p:
                    stream.write_all(struct.pack("<BI", 1, len(p)), p)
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

    def flood_close(self, stream, count, data):
        """`data` in one WRTE, acknowledged; then `count` CLSE messages at once, and after them
        one WRTE "after", which the host must refuse as a closed stream's."""
        stream.write(data)
        self.link.send_many(A_CLSE, stream.local_id, stream.remote_id, count)
        stream.send(A_WRTE, b"after")


# ---- Scripted faults of flow control, for a command's or a tcp service's table entry ----
#   flood_okay N         first N OKAY messages at once, none answering a WRTE of the host;
#                        then the service goes on as usual
#   talk_before_okay N   the host's first WRTE is answered with WRTE messages of the phone's
#                        before its OKAY, each only after the host's OKAY for the one before (a
#                        phone within flow control), at most N; once no OKAY came for a second,
#                        the phone OKAYs the host's WRTE, waits for the rest of its
#                        acknowledgements and closes
#   flood_before_okay N  the same, but the N messages go out without waiting for any OKAY
#   hold_first_okay S    the OKAY for the host's first WRTE waits until its second WRTE arrives
#                        (or S seconds)
# flood_bytes sets the size of each data message (default 4096).


def prepare_stream_faults(stream, reply):
    """Settings read when the stream opens, before the host can write on it."""
    if reply.get("talk_before_okay") or reply.get("flood_before_okay"):
        stream.held_okays = 1  # the service answers the host's first WRTE itself
    stream.hold_first_okay = float(reply.get("hold_first_okay", 0))


def hold_okay(phone, stream):
    """True when the OKAY for the host's WRTE just read is not sent now."""
    with stream.cond:
        if getattr(stream, "held_okays", 0):
            stream.held_okays -= 1
            return True
        if getattr(stream, "hold_first_okay", 0):
            stream.held_okay = threading.Timer(stream.hold_first_okay, release_held_okay,
                                               (phone, stream))
            stream.hold_first_okay = 0
            stream.held_okay.start()
            return True
    release_held_okay(phone, stream)  # a held one goes out before the next
    return False


def release_held_okay(phone, stream):
    with stream.cond:
        timer = getattr(stream, "held_okay", None)
        stream.held_okay = None
    if timer is not None:
        timer.cancel()
        phone.link.send(A_OKAY, stream.local_id, stream.remote_id)


def wait_okays(stream, n, limit=None):
    """Waits until the host has sent `n` OKAYs on the stream; False when it did not in time."""
    deadline = None if limit is None else time.time() + limit
    with stream.cond:
        while stream.okays < n and not stream.closed and stream.phone.link.alive:
            left = 1.0 if deadline is None else deadline - time.time()
            if left <= 0:
                break
            stream.cond.wait(min(left, 1.0))
        return stream.okays >= n


def serve_stream_fault(phone, stream, reply):
    """Runs the fault `reply` asks for; True when it served the stream to its end."""
    if reply.get("flood_okay"):
        phone.link.send_many(A_OKAY, stream.local_id, stream.remote_id, int(reply["flood_okay"]))
        return False
    count = int(reply.get("talk_before_okay") or reply.get("flood_before_okay") or 0)
    if not count:
        return False
    waits = bool(reply.get("talk_before_okay"))
    data = generated_bytes(int(reply.get("flood_bytes", 4096)))
    if stream.next_input() is None:
        return True
    sent = 0
    while sent < count:
        if waits and sent and not wait_okays(stream, sent, 1.0):
            break
        stream.send(A_WRTE, data)
        sent += 1
    phone.link.send(A_OKAY, stream.local_id, stream.remote_id)  # for the host's WRTE
    wait_okays(stream, sent)
    stream.close()
    return True


# ---- The phone's own services: file sync, maintenance, stat, am and package commands ----

S_IFREG = 0o100000
S_IFDIR = 0o040000


class PhoneFiles:
    """The files of the phone, shared by every connection of this process.

    Settings (the command table's "sync:" entry):
      files      {path: text | {"bytes": N} | {"mode": M, "text": ..., "mtime": T,
                  "owner": [uid, "name", gid, "name"]}}
      dirs       {path: [names]} listed in this order (entries not in "files" are directories)
      sizes      {path: N}: files that "stat -c '%s %n' PATH..." reports with size N, no data
      split      byte offsets at which each reply (but STAT's) is cut into WRTE messages
      data_chunk largest DATA chunk sent by RECV (default 65536)
      claim_data a DATA chunk header claiming this many bytes, sent first by RECV
      fail       {path: message}: LIST/RECV/SEND of that path answers FAIL
      fail_claim a FAIL header claiming this many message bytes answers every RECV
      dent_claim a DENT record claiming a name of this many bytes starts every LIST
      close_after_list  close the stream after this many bytes of a LIST reply
      junk_record  a record id sent before the first DENT of a LIST
      remount    the remount answer; verity the verity answer
      reboot     "close" (drop the link, default) or an answer text; root likewise
      install_answer  an answer to every install instead of counting the bytes
      install_answer_bytes  N bytes of generated data answer every install instead
      answer_bytes  N bytes of generated data answer reboot, root, remount and verity
      after_answer  what follows the answer of reboot, root, remount and verity: "close" the
                 stream (default), "drop" the link, or "reset" it
      after_quit_bytes  N bytes of generated data follow every QUIT before the stream closes
      endless_dents  after a LIST reply's entries, DENT records with names of this many bytes
                 and no DONE, until the host closes (past 256 MiB of them the phone falls silent)
      many_dents  N more DENT records (a one-byte name each) after the listed entries of a LIST,
                 in messages of their own
      no_done    a LIST reply without its DONE; the phone then waits for the host to close
      silent_after_list  after a LIST reply, read and answer nothing more on that stream (the
                 link still acknowledges what the host sends, as adbd does)
      stat_reply {"id": ID, "words": [u32...], "text": TEXT}: the bytes that answer every STAT
                 instead of the record (ID, the words little-endian, TEXT), cut by split
      fail_open  {path: message}: SEND of that path answers FAIL and the stream stays open
      send_verdict  a word that answers every SEND instead of OKAY (with 4 zero bytes)
      truncate_before_install  [path, size]: a file of the host's cut to size before the phone
                 accepts an install (test switch: a file that shrinks after it was measured)
    """

    lock = threading.Lock()
    files = {}
    settings = {}
    loaded = False

    @classmethod
    def load(cls, commands):
        with cls.lock:
            if cls.loaded:
                return
            cls.loaded = True
            cls.settings = commands.get("sync:", {})
            for path, entry in cls.settings.get("files", {}).items():
                if isinstance(entry, str):
                    entry = {"text": entry}
                data = generated_bytes(entry["bytes"]) if "bytes" in entry else entry.get("text", "").encode()
                cls.files[path] = {"data": data, "mode": entry.get("mode", S_IFREG | 0o644),
                                   "mtime": entry.get("mtime", 1700000000),
                                   "owner": entry.get("owner", [2000, "shell", 1000, "system"])}

    @classmethod
    def get(cls, path):
        with cls.lock:
            return cls.files.get(path)

    @classmethod
    def put(cls, path, data, mode, mtime):
        with cls.lock:
            cls.files[path] = {"data": data, "mode": S_IFREG | (mode & 0o7777), "mtime": mtime,
                               "owner": [2000, "shell", 1000, "system"]}

    @classmethod
    def size(cls, path):
        """A file's size: its data's, or the "sizes" setting's for a file held by size alone."""
        f = cls.get(path)
        if f is not None:
            return len(f["data"])
        size = cls.settings.get("sizes", {}).get(path)
        return None if size is None else int(size)

    @classmethod
    def stat(cls, path):
        f = cls.get(path)
        if f is not None:
            return f["mode"], len(f["data"]), f["mtime"]
        with cls.lock:
            has_files = any(p.startswith(path.rstrip("/") + "/") for p in cls.files)
        if path in cls.settings.get("dirs", {}) or has_files:
            return S_IFDIR | 0o755, 4096, 1700000000
        return 0, 0, 0

    @classmethod
    def listing(cls, path):
        names = cls.settings.get("dirs", {}).get(path)
        if names is None:
            prefix = path.rstrip("/") + "/"
            with cls.lock:
                names = sorted(p[len(prefix):] for p in cls.files
                               if p.startswith(prefix) and "/" not in p[len(prefix):])
        return [(n,) + cls.stat(path.rstrip("/") + "/" + n) for n in names]


class HostBytes:
    """What the host sends on one stream, read as one byte sequence."""

    def __init__(self, stream):
        self.stream = stream
        self.buf = b""
        self.pos = 0

    def pending(self):
        return len(self.buf) - self.pos

    def read(self, n):
        # Slicing off what was read would copy the rest each time: keep a position instead.
        while self.pending() < n:
            data = self.stream.next_input()
            if data is None:
                raise Closed()
            self.buf = self.buf[self.pos:] + data
            self.pos = 0
        out = self.buf[self.pos:self.pos + n]
        self.pos += n
        return out


class Replies:
    """WRTE messages to the host, at most one unacknowledged, as adbd sends them: the service
    never blocks on the host's last acknowledgement, only before sending the next message."""

    def __init__(self, stream):
        self.stream = stream
        self.sent = 0

    def send(self, data):
        st = self.stream
        with st.cond:
            while st.okays < self.sent and not st.closed and st.phone.link.alive:
                st.cond.wait(1.0)
            if st.closed or not st.phone.link.alive:
                raise Closed()
        st.send(A_WRTE, data)
        self.sent += 1

    def generated(self, n):
        """`n` bytes of generated data in messages of the link's maximum payload."""
        step = self.stream.phone.link.max_payload
        block = generated_bytes(step)
        while n > 0:
            self.send(block[:min(n, step)])
            n -= step

    def reply(self, data, split=()):
        cuts = [c for c in sorted(set(split)) if 0 < c < len(data)]
        start = 0
        step = self.stream.phone.link.max_payload
        for end in cuts + [len(data)]:
            for i in range(start, end, step):
                self.send(data[i:min(end, i + step)])
            start = end


def is_phone_service(service):
    return service in ("sync:", "root:", "remount:", "enable-verity:", "disable-verity:") or \
        service.startswith("reboot:")


def serve_phone_service(phone, stream, service):
    PhoneFiles.load(phone.commands)
    cfg = PhoneFiles.settings
    out = Replies(stream)
    if service == "sync:":
        serve_sync(stream, out, cfg)
        return
    if "answer_bytes" in cfg:
        out.generated(int(cfg["answer_bytes"]))
    elif service.startswith("reboot:") or service == "root:":
        key = "root" if service == "root:" else "reboot"
        answer = cfg.get(key, "close")
        if answer == "close":
            if key == "root":
                out.send(b"restarting adbd as root\n")
            time.sleep(0.05)
            phone.link.sock.shutdown(socket.SHUT_RDWR)
            return
        if answer:
            out.send(answer.encode())
    elif service == "remount:":
        out.reply(cfg.get("remount", "remount succeeded\n").encode(), cfg.get("split", ()))
    else:
        out.send(cfg.get("verity", "Verity disabled on /system\n").encode())
    after = cfg.get("after_answer", "close")
    if after == "close":
        stream.close()
        return
    wait_okays(stream, out.sent, 5.0)  # the answer has reached the host
    if after == "reset":
        # Closed with no lingering once the link's reader lets go of the socket: a reset.
        phone.link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        phone.link.sock.shutdown(socket.SHUT_RD)
    else:
        phone.link.sock.shutdown(socket.SHUT_RDWR)


def serve_sync(stream, out, cfg):
    host = HostBytes(stream)
    split = cfg.get("split", ())
    fails = cfg.get("fail", {})

    def fail(message):
        m = message.encode()
        out.reply(b"FAIL" + struct.pack("<I", len(m)) + m, split)

    while True:
        rid, length = struct.unpack("<4sI", host.read(8))
        if length > SYNC_MAX_PATH:
            # adbd judges the length before the request's id, and before it reads the path;
            # its sync service ends there.
            fail("path too long")
            stream.close()
            return
        if rid == b"QUIT":
            out.generated(int(cfg.get("after_quit_bytes", 0)))
            stream.close()
            return
        if rid not in (b"STAT", b"LIST", b"RECV", b"SEND"):
            fail("unknown sync request %r" % rid)
            stream.close()
            return
        # adbd takes the path as a C string: a NUL ends it.
        path = host.read(length).split(b"\0", 1)[0].decode("utf-8", "replace")
        if rid == b"SEND":
            path, _, mode = path.rpartition(",")
        if path in fails and rid in (b"LIST", b"RECV"):
            fail(fails[path])
            stream.close()
            return
        if rid == b"STAT" and "stat_reply" in cfg:
            out.reply(stat_reply(cfg["stat_reply"]), split)
        elif rid == b"STAT":
            # adbd writes the STAT record whole; the client reads it as one message.
            out.reply(b"STAT" + struct.pack("<3I", *PhoneFiles.stat(path)))
        elif rid == b"LIST":
            reply = b""
            if "dent_claim" in cfg:
                reply += b"DENT" + struct.pack("<4I", S_IFREG, 1, 1, cfg["dent_claim"])
            if cfg.get("junk_record"):
                reply += cfg["junk_record"].encode()
            for name, mode, size, mtime in PhoneFiles.listing(path):
                n = name.encode()
                reply += b"DENT" + struct.pack("<4I", mode, size, mtime, len(n)) + n
            if "many_dents" in cfg:
                out.reply(reply)
                send_dents(out, int(cfg["many_dents"]), 1)
                reply = b""
            if "endless_dents" in cfg:
                out.reply(reply)
                send_endless_dents(out, int(cfg["endless_dents"]))
                return
            if not cfg.get("no_done"):
                reply += b"DONE" + bytes(16)
            if "close_after_list" in cfg:
                out.reply(reply[:cfg["close_after_list"]], split)
                stream.close()
                return
            out.reply(reply, split)
            if cfg.get("silent_after_list") or cfg.get("no_done"):
                wait_for_close(stream)
                return
        elif rid == b"RECV":
            f = PhoneFiles.get(path)
            if f is None:
                fail("No such file or directory")
                stream.close()
                return
            reply = b""
            if "fail_claim" in cfg:
                out.reply(b"FAIL" + struct.pack("<I", cfg["fail_claim"]) + b"short")
                stream.close()
                return
            if "claim_data" in cfg:
                reply += b"DATA" + struct.pack("<I", cfg["claim_data"])
            data = f["data"]
            step = cfg.get("data_chunk", 65536)
            pending = []
            for i in range(0, len(data), step):
                piece = data[i:i + step]
                pending.append(b"DATA" + struct.pack("<I", len(piece)) + piece)
                if len(pending) == 16 and not split:
                    out.reply(reply + b"".join(pending))
                    reply, pending = b"", []
            out.reply(reply + b"".join(pending) + b"DONE" + bytes(4), split)
        else:
            chunks = []
            while True:
                cid, n = struct.unpack("<4sI", host.read(8))
                if cid == b"DATA":
                    if n > 65536:
                        raise ProtocolError("DATA chunk of %d bytes" % n)
                    chunks.append(host.read(n))
                elif cid == b"DONE":
                    break
                else:
                    raise ProtocolError("unexpected %r in SEND" % cid)
            if path in fails:
                fail(fails[path])
                stream.close()
                return
            if path in cfg.get("fail_open", {}):
                fail(cfg["fail_open"][path])
                continue
            PhoneFiles.put(path, b"".join(chunks), c_number(mode or "0644"), n)
            out.reply(cfg.get("send_verdict", "OKAY").encode() + bytes(4), split)


@functools.lru_cache(maxsize=4)
def dent_block(name_length, max_payload):
    """As many DENT records with names of `name_length` bytes as one message holds, built once."""
    record = b"DENT" + struct.pack("<4I", S_IFREG | 0o644, 1, 1, name_length) + \
        b"n" * name_length
    return record * max(1, max_payload // len(record))


def send_dents(out, count, name_length):
    """`count` DENT records in messages of whole records: one block sent again and again, so that
    a million of them cost neither their making nor their checksums more than once."""
    block = dent_block(name_length, out.stream.phone.link.max_payload)
    size = 20 + name_length
    full, rest = divmod(count, len(block) // size)
    for _ in range(full):
        out.reply(block)
    out.reply(block[:rest * size])


def send_endless_dents(out, name_length):
    """DENT records with names of `name_length` bytes, never DONE, until the host closes; past
    any listing bound (256 MiB of records) the phone falls silent instead, so that a host that
    ignores the bounds hangs rather than fills its memory."""
    block = dent_block(name_length, out.stream.phone.link.max_payload)
    for _ in range((256 << 20) // len(block) + 1):
        out.reply(block)
    wait_for_close(out.stream)


def stat_reply(scripted):
    """The bytes of a scripted STAT answer: id, little-endian words, text."""
    words = scripted.get("words", [])
    return scripted["id"].encode() + struct.pack("<%dI" % len(words), *words) + \
        scripted.get("text", "").encode()


def wait_for_close(stream):
    """Holds a stream open, saying nothing, until the host closes it or the link ends."""
    with stream.cond:
        while not stream.closed and stream.phone.link.alive:
            stream.cond.wait(1.0)


def truncate_before_install(phone, command):
    """The test switch truncate_before_install, run before the phone accepts `command`."""
    PhoneFiles.load(phone.commands)
    target = PhoneFiles.settings.get("truncate_before_install")
    if target and command.startswith("cmd package 'install'"):
        os.truncate(target[0], target[1])


def c_number(text):
    """A number as strtoul(text, NULL, 0) reads it, as adbd reads the SEND mode."""
    if text.lower().startswith("0x"):
        return int(text[2:], 16)
    if text.startswith("0") and len(text) > 1:
        return int(text[1:], 8)
    return int(text)


def stat_text(path):
    f = PhoneFiles.get(path)
    if f is None:
        return None
    uid, uname, gid, gname = f["owner"]
    perms = f["mode"] & 0o777
    when = time.strftime("%Y-%m-%d %H:%M:%S.000000000 +0000", time.gmtime(f["mtime"]))
    return ("  File: %s\n  Size: %d\t Blocks: %d\t IO Blocks: 512\tregular file\n"
            "Device: 1ah/26d\t Inode: 1234\t Links: 1\n"
            "Access: (%04o/-rw-r--r--)\tUid: (%5d/%8s)\tGid: (%5d/%8s)\n"
            "Access: %s\nModify: %s\nChange: %s\n") % (
        path, len(f["data"]), (len(f["data"]) + 511) // 512 * 8, perms, uid, uname, gid, gname,
        when, when, when)


class ShellSyntax(Exception):
    """A command line using what shell_words does not model."""


# The variables of the phone's shell as the fake has it: none, so every name expands to nothing.
SHELL_VARIABLES = {}
SHELL_BLANKS = " \t"
SHELL_FIELD_SEPARATORS = " \t\n"  # IFS unset: blanks and newline
SHELL_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def shell_words(line, variables=None):
    """The words of one simple command, as a POSIX shell reads them before it runs it.

    Blanks part words outside quotes; single quotes keep every character; a backslash keeps
    the next one outside quotes, and inside double quotes only $ ` " \\ (a backslash-newline is
    removed in both places). $NAME and ${NAME} expand outside single quotes, an unset name to
    nothing; what an expansion outside double quotes gives is split at blanks and newlines, and
    a word left with no characters and no quotes is dropped. A "$" that starts no name is
    itself.

    Anything else that a shell would act on raises ShellSyntax, so that a command the fake
    does not model fails rather than reaching it in another form than a phone would give it:
    operators (; & | < > ( ) and newline), command substitution, other parameter forms and the
    special parameters, pathname patterns, a leading ~ or #, and unterminated quotes."""
    variables = SHELL_VARIABLES if variables is None else variables
    words = []
    # The word being read: (character, split) pairs, split for those an unquoted expansion gave;
    # None stands where a quote opened (a word of only "" is still a word).
    pieces = []
    started = False
    i, n = 0, len(line)

    def expand(at):
        """The expansion of the "$" at `at`: (text or None for a plain "$", index after it)."""
        rest = line[at + 1:]
        if rest.startswith("{"):
            end = rest.find("}")
            if end < 0:
                raise ShellSyntax("missing '}'")
            name = rest[1:end]
            if not SHELL_NAME.fullmatch(name):
                raise ShellSyntax("parameter form ${%s} not modelled" % name)
            return variables.get(name, ""), at + 1 + end + 1
        match = SHELL_NAME.match(rest)
        if match:
            return variables.get(match.group(0), ""), at + 1 + match.end()
        if rest[:1] == "(" or (rest[:1] and rest[0] in "0123456789@*#?$!-"):
            raise ShellSyntax("$%s not modelled" % rest[:1])
        return None, at + 1

    def finish():
        fields, field = [], None
        for piece in pieces:
            if piece is None:
                field = field if field is not None else []
            elif piece[1] and piece[0] in SHELL_FIELD_SEPARATORS:
                if field is not None:
                    fields.append("".join(field))
                field = None
            else:
                field = field if field is not None else []
                field.append(piece[0])
        if field is not None:
            fields.append("".join(field))
        words.extend(fields)
        pieces.clear()

    while i < n:
        c = line[i]
        if c in SHELL_BLANKS:
            if started:
                finish()
                started = False
            i += 1
            continue
        if not started and c in "~#":
            raise ShellSyntax("a word beginning with %s not modelled" % c)
        started = True
        if c == "\\":
            if i + 1 < n and line[i + 1] == "\n":
                i += 2
            elif i + 1 < n:
                pieces.append((line[i + 1], False))
                i += 2
            else:
                pieces.append(("\\", False))
                i += 1
        elif c == "'":
            end = line.find("'", i + 1)
            if end < 0:
                raise ShellSyntax("unterminated quoted string")
            pieces.append(None)
            pieces.extend((b, False) for b in line[i + 1:end])
            i = end + 1
        elif c == '"':
            pieces.append(None)
            i += 1
            while True:
                if i >= n:
                    raise ShellSyntax("unterminated quoted string")
                c = line[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\" and i + 1 < n and line[i + 1] in '$`"\\\n':
                    if line[i + 1] != "\n":
                        pieces.append((line[i + 1], False))
                    i += 2
                elif c == "$":
                    text, i = expand(i)
                    pieces.extend((b, False) for b in ("$" if text is None else text))
                elif c == "`":
                    raise ShellSyntax("command substitution not modelled")
                else:
                    pieces.append((c, False))
                    i += 1
        elif c == "$":
            text, i = expand(i)
            if text is None:
                pieces.append(("$", False))
            elif any(b in "*?[" for b in text):
                raise ShellSyntax("pathname pattern in an expansion not modelled")
            else:
                pieces.extend((b, True) for b in text)
        elif c in ";&|<>()\n`":
            raise ShellSyntax("%r not modelled" % c)
        elif c in "*?[":
            raise ShellSyntax("pathname pattern %r not modelled" % c)
        else:
            pieces.append((c, False))
            i += 1
    if started:
        finish()
    return words


def command_words(command):
    """shell_words of `command`, or None for a line it does not model."""
    try:
        return shell_words(command)
    except ShellSyntax:
        return None


def serve_extra_command(phone, stream, command, v2):
    """The phone commands the bridge runs; False for any other command."""
    PhoneFiles.load(phone.commands)
    out = Replies(stream)

    def answer(text, err="", code=0, pieces=None):
        data = text.encode()
        if v2:
            if data:
                out.send(v2_packet(1, data))
            if err:
                out.send(v2_packet(2, err.encode()))
            out.send(v2_packet(3, bytes([code])))
        else:
            for p in pieces or [data + err.encode()]:
                if p:
                    out.send(p)
        stream.close()

    words = command_words(command)
    if words is None:
        return False
    if words[:2] == ["stat", "--"] and len(words) == 3:
        path = words[2]
        text = stat_text(path)
        if text is None:
            answer("", "stat: '%s': No such file or directory\n" % path, 1)
        else:
            answer(text)
        return True
    if words[:3] == ["stat", "-c", "%s %n"] and len(words) > 3:
        # toybox's stat with a format: one line per file, a message per missing one, exit 1
        # when any was missing.
        paths = words[4:] if words[3] == "--" else words[3:]
        lines, missing = [], []
        for path in paths:
            size = PhoneFiles.size(path)
            if size is None:
                missing.append("stat: '%s': No such file or directory\n" % path)
            else:
                lines.append("%d %s\n" % (size, path))
        answer("".join(lines), "".join(missing), 1 if missing else 0)
        return True
    if words[:2] == ["am", "start"] and len(words) == 3:
        answer("Starting: Intent { cmp=%s }\n" % words[2])
        return True
    if words[:2] == ["cmd", "package"] and len(words) >= 3:
        verb = words[2]
        if verb == "install":
            size = int(words[words.index("-S") + 1])
            got = 0
            # Count what the host sends: exactly the announced bytes, then it waits for us.
            host = HostBytes(stream)
            if size:
                got = len(host.read(size))
            time.sleep(0.1)
            extra = host.pending() + sum(len(b) for b in stream.inbox)
            fixed = PhoneFiles.settings.get("install_answer")
            if "install_answer_bytes" in PhoneFiles.settings:
                out.generated(int(PhoneFiles.settings["install_answer_bytes"]))
                stream.close()
                return True
            if fixed is not None:
                text = fixed
            elif extra:
                text = "Failure [INSTALL_FAILED_INVALID_APK: %d bytes after the %d announced]\n" % (extra, size)
            else:
                text = "Success\n"
            answer(text, pieces=[text[:-1].encode(), b"\n"] if text.endswith("\n") else None)
            return True
        if verb == "uninstall":
            package = words[-1]
            if package in PhoneFiles.settings.get("missing_packages", []):
                text = "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"
            else:
                text = "Success\n"
            answer(text, pieces=[text[:-1].encode(), b"\n"])
            return True
    return False


def is_interactive_shell(service):
    """"shell,TERM=...,pty:" or "shell,pty:": a shell reading its commands from the stream."""
    options, _, command = service.partition(":")
    return service.startswith("shell,") and command == "" and "v2" not in options.split(",")


def seq_text(words):
    """`seq LAST` or `seq FIRST LAST`, one number a line; None when the words are not numbers."""
    try:
        numbers = [int(w) for w in words[1:]]
    except ValueError:
        return None
    if len(numbers) == 1:
        numbers = [1] + numbers
    if len(numbers) != 2:
        return None
    return "".join("%d\n" % i for i in range(numbers[0], numbers[1] + 1))


def shell_line_output(phone, command):
    """What the phone's shell prints for one command line."""
    reply = phone.commands.get(command)
    if reply is not None and "stdout_bytes" in reply:
        return generated_bytes(int(reply["stdout_bytes"]))
    if reply is None:
        reply = shell_reply(command)
    return (reply.get("stdout", "") + reply.get("stderr", "")).encode()


def shell_reply(command):
    """The reply of the phone's shell to a line not in the table, from its words: echo, seq, and
    a line that expands to no words at all (nothing); not found (exit 127) for any other; exit 2
    for a line using what shell_words does not model."""
    try:
        words = shell_words(command)
    except ShellSyntax as fault:
        return {"stderr": "fake phone's shell: %s\n" % fault, "exit": 2}
    if not words:
        return {"stdout": ""}
    if words[0] == "echo":
        return {"stdout": " ".join(words[1:]) + "\n"}
    if words[0] == "seq" and seq_text(words) is not None:
        return {"stdout": seq_text(words)}
    return {"stderr": "/system/bin/sh: %s: inaccessible or not found\n" % words[0], "exit": 127}


class ShellInput:
    """What the host sends a shell: raw bytes, or with v2 the stdin packets (id 0) up to the
    close-stdin packet (id 4), which the shell reads as the end of its input."""

    def __init__(self, stream, v2):
        self.stream = stream
        self.v2 = v2
        self.packets = HostBytes(stream) if v2 else None

    def next(self):
        """The next piece of input; b"" at the end of a v2 input; None once the stream closed."""
        if not self.v2:
            return self.stream.next_input()
        try:
            kind, length = struct.unpack("<BI", self.packets.read(5))
            data = self.packets.read(length) if length else b""
        except Closed:
            return None
        if kind == 4:
            return b""
        return data if kind == 0 else self.next()


def serve_input_command(stream, command, v2):
    """Commands that read their input to the end: "cat" echoes it as it comes, "sort" prints
    its lines in byte order once it has ended, "cat > PATH" keeps it as the phone's file PATH.
    On a raw stream the input ends only with the stream (the host's CLSE); with v2 at the
    close-stdin packet, after which the command finishes, sends its exit status (0) and closes
    the stream. False for any other command."""
    store = re.fullmatch(r"cat\s*>\s*(\S+)", command.strip())
    if command.split() in (["cat"], ["sort"]):
        kind, target = command.split()[0], None
    elif store:
        kind, target = "store", store.group(1)
    else:
        return False
    source = ShellInput(stream, v2)
    received = []
    while True:
        data = source.next()
        if data is None or (data == b"" and v2):
            break
        if kind == "cat":
            stream.write_all(v2_packet(1, data) if v2 else data)
        else:
            received.append(data)
    body = b"".join(received)
    if kind == "store":
        PhoneFiles.put(target, body, 0o644, int(time.time()))
    if data is not None:  # close-stdin: the stream is still open for the answer
        if kind == "sort":
            lines = body.split(b"\n")
            if body.endswith(b"\n") or not body:
                lines.pop()
            out = b"".join(line + b"\n" for line in sorted(lines))
            if out:
                stream.write_all(v2_packet(1, out))
        stream.write(v2_packet(3, b"\0"))
    stream.close()
    return True


def serve_line_shell(phone, stream, v2):
    """The phone's shell (the shell service without a command, or `sh`) reading commands from
    the host, one a line, each line's output sent as it runs (no terminal echo). "exit" ends it
    and closes the stream. On a raw stream it never learns that the host's input ended and
    waits for more, as a real one does; with v2 the close-stdin packet ends it (exit status 0).
    The host's CLSE ends it at once."""
    source = ShellInput(stream, v2)

    def out(data):
        if data:
            stream.write_all(v2_packet(1, data) if v2 else data)

    pending = b""
    while True:
        data = source.next()
        if data is None:
            break
        if data == b"" and v2:
            stream.write(v2_packet(3, b"\0"))
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            command = line.decode("utf-8", "replace").strip()
            if command == "exit" or command.startswith("exit "):
                if v2:
                    stream.write(v2_packet(3, b"\0"))
                stream.close()
                return
            if command:
                out(shell_line_output(phone, command))
    stream.close()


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
    p.add_argument("--deaf-to-close", action="store_true",
                   help="never answer nor act on the host's CLSE of a stream")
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
