"""How long a test waits for something that only fails to happen when something is wrong.

30 s by default, times the whole number in SWEEPIO_TEST_PATIENCE (1 when unset or not a number
of at least 1); CTest passes the configured factor to every test. The same rule as
testkit/cpp/include/testkit/patience.h.
"""

import os


def patience_factor():
    try:
        value = int(os.environ.get("SWEEPIO_TEST_PATIENCE", "1"))
    except ValueError:
        return 1
    return value if value >= 1 else 1


def long_wait(base=30):
    """`base` seconds (30 unless given) times the factor."""
    return base * patience_factor()
