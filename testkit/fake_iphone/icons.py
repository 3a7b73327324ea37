"""Real PNG files, one distinct picture per bundle id, made with zlib and struct only."""

import hashlib
import struct
import zlib


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


_NOISE = {}


def _noise(length, stride):
    """Two low bits of noise on every byte except each row's filter byte, fixed per size."""
    if length not in _NOISE:
        import random
        rng = random.Random(length)
        data = bytearray(rng.getrandbits(8) & 0x03 for _ in range(length))
        data[0::stride] = bytes(len(data[0::stride]))
        _NOISE[length] = bytes(data)
    return _NOISE[length]


def icon_png(bundle_id, size=120):
    """An RGBA icon: a diagonal two-colour gradient with colours taken from the bundle id's hash,
    so each app looks different and the bytes are a valid PNG of realistic size."""
    digest = hashlib.sha256(bundle_id.encode()).digest()
    a = digest[0:3]
    b = digest[3:6]
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # filter type None
        for x in range(size):
            t = (x + y) / (2 * size - 2)
            rows += bytes(int(a[i] * (1 - t) + b[i] * t) for i in range(3))
            rows.append(255)
    # Low-amplitude noise keeps the file near the size of a real home-screen icon (tens of KiB).
    raw = bytes(rows)
    noisy = int.from_bytes(raw, "big") ^ int.from_bytes(_noise(len(raw), 1 + 4 * size), "big")
    raw = noisy.to_bytes(len(raw), "big")
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) +
            _chunk(b"IDAT", zlib.compress(raw, 6)) + _chunk(b"IEND", b""))
