"""Fixtures of the gfexmd tests.

CTest runs these files with Debian's /usr/bin/python3 and PYTHONPATH naming the build
tree's module folder (gfexmd and the helper _gfexmd_testcard); the library writes its
log files into the working directory, a folder of the build tree.
"""
import signal

import numpy as np
import pytest

import _gfexmd_testcard as testcard

CONSUMER_INI = """[config]
log_level = 3
cpucore = -1
device = xilinx0:{channel}
"""


@pytest.fixture(scope="session")
def card():
    """Card 0 of this process, for every in-process test: a session's register driver
    keeps the first card it finds until the process ends, so there is one card per
    process and each test takes a DMA channel of its own."""
    c = testcard.Card()
    yield c
    c.close()


@pytest.fixture(autouse=True)
def python_signal_handlers():
    """A start() that succeeds leaves the library's SIGINT/SIGTERM handlers in force;
    the next test gets Python's back."""
    saved = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    yield
    for s, handler in saved.items():
        signal.signal(s, handler)


@pytest.fixture
def consumer_ini(tmp_path):
    """The path of a consumer's configuration for a channel of card 0."""

    def make(channel):
        path = tmp_path / f"consumer{channel}.ini"
        path.write_text(CONSUMER_INI.format(channel=channel))
        return path

    return make


def random_rows(rng, count, size):
    return rng.integers(0, 256, size=(count, size), dtype=np.uint8)
