"""One emulated hub: a copy of the suite's SD card, booted on the emulated hub
board (zorvitest.board) with the chip stand-in on the mini UART, and what the
test client in the hub (in-hub/hub-test) reports on the console.

The hub's reboot and its power-off both end a boot. The chip's state folder
outlives the boots.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

from zorvitest import board, stuck

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.environ["ZORVI_HUB_WORK"]
# What a hub maker puts on the kernel command line (docs/hub.md): the console
# on the PL011, the SD card as root, and ttyS0 left to ttyaux.
CMDLINE = "console=ttyAMA0,115200 root=/dev/mmcblk0 rootfstype=ext4 rootwait rw 8250.nr_uarts=0"
# The chip's network memory before the upgrade: what --migrate-nvm must keep.
NETWORK_MEMORY = b"home network: 23 nodes\n" * 40
# Only for the test: SysRq answers on the console whatever the hub's sysctl says.
TEST_CMDLINE = "sysrq_always_enabled"
# A hub is stuck when its console says nothing for this long of its own time
# (the longest quiet stretch of a procedure, the reboot step's sleep, is well
# under a minute); one whose test client said it hangs on purpose, sooner.
SILENCE = 120
HANG_SILENCE = 30
# Records shown as they come, so that a person can follow the hub.
FOLLOWED = ("ready", "json", "client", "error", "end")
RECORD = re.compile(r"HUB (\w[\w-]*)(?: (.*))?$")


class Boot(board.Boot):
    """One boot of a hub: what its test client reported (the records, in
    order), the chip stand-in on the mini UART, a power cut if asked for."""

    def __init__(self, hub, test, timeout, cut, options):
        super().__init__(
            hub.work,
            hub.boots,
            hub.artifacts["boot"],
            "%s %s hub.test=%s %s" % (CMDLINE, TEST_CMDLINE, test, options),
            timeout,
            SILENCE,
            hub.image,
        )
        self.hub, self.cut = hub, cut
        self.records = []  # (host seconds since QEMU started, name, fields text)
        self.chip = None
        self.chip_path = os.path.join(hub.work, "chip.log")
        if cut is not None:
            self.tick = 0.05

    def line(self, text, now):
        m = RECORD.search(text)
        if m:
            if m.group(1) == "hang":
                self.silence = HANG_SILENCE
            self.records.append((now, m.group(1), m.group(2) or ""))
            if m.group(1) in FOLLOWED:
                print("%s: %s %s" % (self.name(), m.group(1), m.group(2)), flush=True)

    def connect(self):
        argv = [sys.executable, os.path.join(HERE, "chip.py"), "--state", self.hub.chip_state, "--connect", self.aux]
        if self.hub.refuse:
            argv += ["--refuse", self.hub.refuse]
        with open(self.chip_path, "ab") as log:
            self.chip_start = log.tell()
            self.chip = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def disconnect(self):
        if self.chip is not None and not board.ended_within(self.chip, 5):
            self.chip.kill()
            self.chip.wait()

    def cut_due(self):
        return self.cut is not None and self.cut.due(self) and self.cut.name

    def symbols(self):
        return stuck.Symbols(self.card)

    def chip_lines(self):
        with open(self.chip_path, encoding="latin-1") as f:
            f.seek(self.chip_start)
            return f.read().splitlines()

    def all(self, name):
        return [fields for _, n, fields in self.records if n == name]

    def one(self, name):
        found = self.all(name)
        if len(found) != 1:
            raise AssertionError("expected one %r record, found %r\n%s" % (name, found, self.tail()))
        return found[0]

    def json(self):
        """The client's JSON lines: (hub uptime, object)."""
        out = []
        for fields in self.all("json"):
            uptime, text = fields.split(" ", 1)
            out.append((float(uptime), json.loads(text)))
        return out

    def trouble(self):
        return [line for line in self.own().splitlines() if self.trouble_pattern.search(line)]


class Cut:
    """A power cut: SIGKILL to QEMU delay seconds after the first console
    record named record whose fields match pattern ("chip": a line of the chip
    stand-in's log)."""

    def __init__(self, name, record, pattern, delay):
        self.name, self.record, self.pattern, self.delay = name, record, re.compile(pattern), delay
        self.start = None
        self.seen = 0

    def due(self, boot):
        if self.start is None:
            lines = (
                boot.chip_lines()
                if self.record == "chip"
                else [fields for _, name, fields in boot.records[self.seen :] if name == self.record]
            )
            self.seen = len(boot.records)
            if any(self.pattern.search(fields) for fields in lines):
                self.start = time.monotonic()
        return self.start is not None and time.monotonic() >= self.start + self.delay * board.SCALE


class Hub:
    """A fresh copy of the suite's SD card under WORK/name, and its chip."""

    def __init__(self, name, refuse=None):
        with open(os.path.join(WORK, "shared", "artifacts.json"), encoding="utf-8") as f:
            self.artifacts = json.load(f)
        self.name = name
        self.work = os.path.join(WORK, name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.image = os.path.join(self.work, "sd.img")
        subprocess.run(["cp", "--sparse=always", self.artifacts["image"], self.image], check=True)
        self.chip_state = os.path.join(self.work, "chip")
        os.makedirs(self.chip_state)
        with open(os.path.join(self.chip_state, "nvm.bin"), "wb") as f:
            f.write(NETWORK_MEMORY)
        with open(os.path.join(self.chip_state, "firmware.bin"), "wb") as f:
            f.write(b"old bridge firmware\n")
        self.refuse = refuse
        self.boots = 0
        self.discard = False  # a test that passed: its SD card is not worth keeping

    def chip(self, name):
        try:
            with open(os.path.join(self.chip_state, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def boot(self, test, timeout, cut=None, options=""):
        """Boots the hub with hub.test=test (and options: more of the kernel
        command line) until it reboots or powers off, or timeout passes. A hub
        silent for SILENCE seconds (HANG_SILENCE once its client said it hangs)
        is looked into and switched off (zorvitest.board); cut, if given, cuts
        its power."""
        self.boots += 1
        return Boot(self, test, timeout, cut, options).run()

    def close(self):
        if self.discard:
            os.unlink(self.image)
