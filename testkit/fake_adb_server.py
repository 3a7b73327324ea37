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
  {"echo": true}           send back what is read until the client closes its side
  {"sleep": seconds}       wait
  {"truncate": [path, n]}  cut a file of the client's to n bytes (a file that shrinks after
                           the client measured it)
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


def play(conn, steps):
    for step in steps:
        if "request" in step:
            length = int(read_exact(conn, 4).decode("ascii"), 16)
            text = read_exact(conn, length).decode("utf-8", "backslashreplace")
            say("REQUEST " + text.encode("unicode_escape").decode("ascii"))
        elif "send" in step:
            conn.sendall(step["send"].encode("latin-1"))
        elif "send_repeat" in step:
            text, count = step["send_repeat"]
            conn.sendall(text.encode("latin-1") * count)
        elif "send_shell" in step:
            for packet_id, payload in step["send_shell"]:
                body = payload.encode("latin-1")
                conn.sendall(struct.pack("<BI", packet_id, len(body)) + body)
        elif "send_raw_header" in step:
            packet_id, length = step["send_raw_header"]
            conn.sendall(struct.pack("<BI", packet_id, length))
        elif "echo" in step:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        elif "sleep" in step:
            time.sleep(step["sleep"])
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
        try:
            play(conn, steps)
        except (EOFError, ConnectionError) as error:
            say("CLIENT-GONE %s" % error)
        finally:
            conn.close()
    say("DONE")


if __name__ == "__main__":
    main()
