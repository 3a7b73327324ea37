"""Writes property lists made by Python's plistlib, for the C++ codec to be checked against.

Usage: make_fixtures.py OUTDIR
Writes OUTDIR/rich.xml and OUTDIR/rich.bplist (the same value in both forms, keys in insertion
order) and OUTDIR/small.bplist (a GetValue reply), and checks in-process that the XML file
OUTDIR/ours.xml, when present, reads back as the same value (prints "ours: equal").
"""
import datetime
import os
import plistlib
import sys

# Keep in step with rich_value() in plist_test.cc.
RICH = {
    "Label": "sweepio",
    "Request": "GetValue",
    "Zebra": 1,
    "Apple": -1,
    "Min": -(2**63),
    "Max": 2**64 - 1,
    "Big": 2**63,
    "Small": [0, 1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, -2],
    "Reals": [1.5, 0.1, -2.0, 1e100, 1e-7, 1e16, 123456.789, 0.0001],
    "Yes": True,
    "No": False,
    "When": datetime.datetime(2021, 5, 16, 11, 32, 6),
    "Bytes": bytes(range(100)),
    "Empty": b"",
    "EmptyDict": {},
    "EmptyArray": [],
    "EmptyString": "",
    "Escapes": "a & b < c > d \"q\" 'a'",
    "Unicode": "h\u00e9llo w\u00f6rld \u2713 \U0001F600",
    "Nested": {"Inner": {"Deep": [{"x": b"\x00\x01"}, [[]], "Label"]}},
}

SMALL = {"Key": "ProductVersion", "Request": "GetValue", "Value": "17.5.1"}


def main():
    out = sys.argv[1]
    with open(os.path.join(out, "rich.xml"), "wb") as f:
        plistlib.dump(RICH, f, fmt=plistlib.FMT_XML, sort_keys=False)
    with open(os.path.join(out, "rich.bplist"), "wb") as f:
        plistlib.dump(RICH, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    with open(os.path.join(out, "small.bplist"), "wb") as f:
        plistlib.dump(SMALL, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    ours = os.path.join(out, "ours.xml")
    if os.path.exists(ours):
        with open(ours, "rb") as f:
            value = plistlib.load(f)
        print("ours: equal" if value == RICH and list(value) == list(RICH) else "ours: DIFFERENT")


if __name__ == "__main__":
    main()
