#!/usr/bin/python3
"""A scripted ADB server on loopback, for replies a real server will not give.

Usage: fake_adb_server.py SCRIPT_JSON

SCRIPT_JSON is {"connections": [[step, ...], ...]}: the n-th accepted connection plays the
n-th list of steps, then is closed. When every list has been played the server exits.
Steps:
  {"request": true}        read one request (4 hex digits of length, then the text)
  {"send": "text"}         write the text; each character is one byte (U+0000..U+00FF)
  {"send_repeat": ["text", n]}  write the text n times
  {"send_shell": [[id, "payload"], ...]}  write shell protocol packets (id, u32 LE length)
  {"send_raw_header": [id, length]}       write one packet header only
  {"read": n}              read n bytes and print them as "READ <hex>"
  {"skim": n}              read n bytes and print only the first 8: "SKIM <hex>"
  {"drain": true}          read until the client closes its side
  {"echo": n}              send back the next n bytes read (true: until the client's end)
  {"sleep": seconds}       wait
  {"truncate": [path, n]}  cut a file of the client's to n bytes (a file that shrinks after
                           the client measured it)
  {"reset": true}          end the connection with a reset (SO_LINGER 0), as a link that
                           goes does; the steps after it do not run
As adb 29's server does on a stream switched to a phone, the end of the client's side (its
half-close) closes the whole connection at once: a step that would send, wait or echo after
it does not run, and nothing the script would still answer reaches the client ("CLIENT-GONE").
A wait for the client (a read, a drain, each 64 KiB piece of a send) lasts at most the patience
setting (30 s times SWEEPIO_TEST_PATIENCE), then ends the connection ("CLIENT-SILENT"): a client
that keeps waiting meets the end instead of holding the test for ever.
Output on stdout, one line each, flushed: "PORT <n>" once listening, "REQUEST <text>" for
each request read (text shown with repr-style escapes), "READ <hex>" for each "read" step,
"DONE" at the end.
Standard library only; shares no code with the client under test.
"""
import json
import os
import socket
import struct
import sys
import time

from patience import long_wait


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("client closed")
        data += chunk
    return data


TCP_CLOSE = 7
TCP_CLOSE_WAIT = 8


def send_all(conn, data):
    """Writes `data` in pieces: a client that reads slowly but reads (a sanitizer build, a busy
    machine) is no silent one, so the patience is for each piece, not for the whole."""
    view = memoryview(data)
    for start in range(0, len(view), 65536):
        conn.sendall(view[start:start + 65536])


def client_ended(conn):
    """Whether the client's FIN (or reset) has arrived, even with its last bytes still unread."""
    state = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    return state in (TCP_CLOSE, TCP_CLOSE_WAIT)


def check_client(conn):
    if client_ended(conn):
        raise EOFError("client ended its side: the server closes the stream")


def echo(conn, count):
    """Sends back what is read: `count` bytes, or all until the client's end (count None)."""
    left = count
    while left is None or left > 0:
        data = conn.recv(65536 if left is None else min(left, 65536))
        if not data:
            raise EOFError("client ended its side: the server closes the stream")
        # The phone's echo comes back after a round trip; the server has closed by then.
        check_client(conn)
        conn.sendall(data)
        if left is not None:
            left -= len(data)


def play(conn, steps):
    for step in steps:
        if any(k in step for k in ("send", "send_repeat", "send_shell", "send_raw_header",
                                   "echo", "sleep")):
            check_client(conn)
        if "request" in step:
            length = int(read_exact(conn, 4).decode("ascii"), 16)
            text = read_exact(conn, length).decode("utf-8", "backslashreplace")
            say("REQUEST " + text.encode("unicode_escape").decode("ascii"))
        elif "send" in step:
            send_all(conn, step["send"].encode("latin-1"))
        elif "send_repeat" in step:
            text, count = step["send_repeat"]
            send_all(conn, text.encode("latin-1") * count)
        elif "send_shell" in step:
            for packet_id, payload in step["send_shell"]:
                body = payload.encode("latin-1")
                send_all(conn, struct.pack("<BI", packet_id, len(body)) + body)
        elif "send_raw_header" in step:
            packet_id, length = step["send_raw_header"]
            conn.sendall(struct.pack("<BI", packet_id, length))
        elif "echo" in step:
            echo(conn, None if step["echo"] is True else int(step["echo"]))
        elif "sleep" in step:
            until = time.monotonic() + step["sleep"]
            while time.monotonic() < until:
                check_client(conn)
                time.sleep(min(0.01, max(0.0, until - time.monotonic())))
        elif "truncate" in step:
            path, size = step["truncate"]
            os.truncate(path, size)
        elif "read" in step:
            say("READ " + read_exact(conn, step["read"]).hex())
        elif "skim" in step:
            say("SKIM " + read_exact(conn, step["skim"])[:8].hex())
        elif "drain" in step:
            while conn.recv(65536):
                pass
        elif "reset" in step:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            say("RESET")
            return
        else:
            raise ValueError("unknown step %r" % (step,))


def main():
    script = json.loads(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("PORT %d" % listener.getsockname()[1])
    for steps in script["connections"]:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(long_wait())
        try:
            play(conn, steps)
        except (EOFError, ConnectionError) as error:
            say("CLIENT-GONE %s" % error)
        except TimeoutError:
            say("CLIENT-SILENT")
        finally:
            conn.close()
    say("DONE")


if __name__ == "__main__":
    main()
