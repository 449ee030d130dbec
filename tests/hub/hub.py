"""One emulated hub: a copy of the suite's SD card, booted in QEMU's raspi0 with
the chip stand-in on the mini UART, and what the test client in the hub
(in-hub/hub-test) reports on the console.

Each boot is bounded; QEMU runs with -no-reboot, so the hub's reboot and its
power-off both end the boot. The chip's state folder outlives the boots.
"""
import json
import os
import re
import selectors
import shutil
import subprocess
import sys
import time

import stuck
from stuck import HubClock

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.environ["ZORVI_HUB_WORK"]
SCALE = float(os.environ.get("ZORVI_TIME_SCALE", "1"))
# What a hub maker puts on the kernel command line (docs/hub.md): the console
# on the PL011, the SD card as root, and ttyS0 left to ttyaux.
CMDLINE = "console=ttyAMA0,115200 root=/dev/mmcblk0 rootfstype=ext4 rootwait rw 8250.nr_uarts=0"
# The chip's network memory before the upgrade: what --migrate-nvm must keep.
NETWORK_MEMORY = b"home network: 23 nodes\n" * 40
# QEMU's raspi0 sometimes stays on after systemd's last step (once in about
# twenty boots, on a loaded machine): once the SD card is unmounted, the boot
# is over; the hub gets this long to end it itself.
SHUTDOWN_DONE = b"systemd-shutdown[1]: All filesystems unmounted."
SHUTDOWN_GRACE = 30
# QEMU's BCM2835 system timer, like the chip, fires a compare only when the
# counter equals it; the kernel arms it by reading the counter and writing
# counter + delta (15 us at least). Without instruction counting QEMU's
# counter is the host's clock, and a QEMU thread preempted between that read
# and that write leaves the compare behind the counter: the hub's next timer
# interrupt comes only with another interrupt or the counter's wrap, 71 min
# on. Under load that showed as "soft lockup" reports (systemd stuck in
# clockevents_program_min_delta for 53 s) and as hubs silent until the
# boot's deadline. So the hub's clock counts instructions, at a fixed rate
# (shift=auto lost timer interrupts the same way): between two instructions
# it moves a few nanoseconds. While the hub is idle the clock follows the
# host's (sleep=on), so the chip stand-in answers in hub time as on a line.
# ZORVI_HUB_CLOCK replaces the options, to measure against.
CLOCK = tuple(os.environ.get("ZORVI_HUB_CLOCK", "-icount shift=2,sleep=on").split())
# Only for the test: SysRq answers on the console whatever the hub's sysctl says.
TEST_CMDLINE = "sysrq_always_enabled"
CONSOLE = "console"  # QEMU's name of the PL011's character device
# A hub is stuck when its console says nothing for this long of its own time
# (the longest quiet stretch of a procedure, the reboot step's sleep, is well
# under a minute), or this many host seconds after kernel trouble. Silence is
# counted on the hub's clock, read from its system timer every few seconds: a
# hub starved of the host's CPU is slow, not stuck (a hub beside a dozen busy
# processes once moved 3 of its seconds in 120 of the host's).
SILENCE = 120
CLOCK_READ = 5  # host seconds between two reads of the hub's clock
TROUBLE_GRACE = 30
# Each SysRq key's answer: read until the console has been quiet a while.
SYSRQ_FIRST, SYSRQ_QUIET, SYSRQ_WAIT = 3, 2, 60
SYSRQ_LINES = 200  # of each answer, in the report (the console has all)
# Records shown as they come, so that a person can follow the hub.
FOLLOWED = ("ready", "json", "client", "error", "end")
RECORD = re.compile(r"HUB (\w[\w-]*)(?: (.*))?$")
# Oops, BUG, panics and stack dumps fail a boot wherever they appear.
TROUBLE = re.compile(r"Oops|BUG:|Kernel panic|Call trace:|Backtrace:|Unable to handle")


class Boot:
    """What one boot reported: the records, in order, and the console."""

    def __init__(self, console, records, seconds, ended, stuck=None, own=None, cut_at=None):
        self.console = console
        self.cut_at = cut_at  # host seconds from power-on to a power cut
        self.own = console if own is None else own  # the console before anyone looked inside
        self.stuck = stuck  # the report on a hub that stopped answering
        self.records = records  # (host seconds since QEMU started, name, fields text)
        self.seconds = seconds
        self.ended = ended  # rebooted or powered off (QEMU exited, or the card was unmounted)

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
        return [line for line in self.own.splitlines() if TROUBLE.search(line)]

    def tail(self, lines=40):
        return "\n".join(self.console.splitlines()[-lines:])


class _Run:
    """One boot's console as it comes: the log file, the records, when the
    last line came, kernel trouble and the shutdown's end."""

    def __init__(self, hub, qemu, console_path):
        self.hub, self.qemu, self.console_path = hub, qemu, console_path
        self.log = open(console_path, "wb")
        self.sel = selectors.DefaultSelector()
        self.sel.register(qemu.stdout, selectors.EVENT_READ)
        self.started = self.last_line = self.last_data = time.monotonic()
        self.quiet = 0.0  # hub seconds since the last console line
        self.console = bytearray()
        self.pending = b""
        self.records = []  # (host seconds since QEMU started, name, fields text)
        self.unmounted = None  # when the hub's shutdown had its file systems unmounted
        self.trouble = None  # when the first kernel trouble showed
        self.open = True
        self.inspected = None  # where in the console the look inside began

    def pump(self, until):
        """Reads the console until the time until or its end."""
        while self.open:
            left = until - time.monotonic()
            if left <= 0 or not self.sel.select(left):
                return
            data = os.read(self.qemu.stdout.fileno(), 65536)
            if not data:
                self.open = False
                return
            self.log.write(data)
            self.log.flush()
            self.console += data
            now = self.last_data = time.monotonic()
            if self.unmounted is None and SHUTDOWN_DONE in self.console:
                self.unmounted = now
            self.pending += data
            *lines, self.pending = self.pending.split(b"\n")
            for line in lines:
                self.last_line, self.quiet = now, 0.0
                text = line.decode("latin-1").rstrip("\r")
                if self.trouble is None and TROUBLE.search(text):
                    self.trouble = now
                m = RECORD.search(text)
                if m:
                    self.records.append((now - self.started, m.group(1), m.group(2) or ""))
                    if m.group(1) in FOLLOWED:
                        print("%s boot %d: %s %s" % (self.hub.name, self.hub.boots, m.group(1),
                                                     m.group(2)), flush=True)

    def text(self, start=0, end=None):
        return self.console[start:end].decode("latin-1").replace("\r\n", "\n")

    def close(self):
        self.log.close()
        self.sel.close()
        for stream in (self.qemu.stdin, self.qemu.stdout):
            try:
                stream.close()
            except BrokenPipeError:
                pass


class Cut:
    """A power cut: SIGKILL to QEMU delay seconds after the first console
    record named record whose fields match pattern ("chip": a line of the chip
    stand-in's log)."""

    def __init__(self, name, record, pattern, delay):
        self.name, self.record, self.pattern, self.delay = name, record, re.compile(pattern), delay
        self.start = None
        self.seen = 0

    def due(self, run, chip_lines):
        if self.start is None:
            lines = chip_lines() if self.record == "chip" else \
                [fields for _, name, fields in run.records[self.seen:] if name == self.record]
            self.seen = len(run.records)
            if any(self.pattern.search(fields) for fields in lines):
                self.start = time.monotonic()
        return self.start is not None and time.monotonic() >= self.start + self.delay * SCALE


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

    def boot(self, test, timeout, silence=SILENCE, cut=None, options=""):
        """Boots the hub with hub.test=test (and options: more of the kernel
        command line) until QEMU ends or timeout passes. A hub that stays
        silent for SILENCE seconds, passes timeout, or shows kernel trouble is
        looked into (stuck.py) and switched off (silence counts once the test
        client has spoken; before, SILENCE); cut, if given, cuts its power."""
        self.boots += 1
        boot = self.artifacts["boot"]
        aux = os.path.join(self.work, "aux.sock")
        qmp = os.path.join(self.work, "qmp.sock")
        for path in (aux, qmp):
            if os.path.exists(path):
                os.unlink(path)
        console_path = os.path.join(self.work, "console-%d.log" % self.boots)
        qemu = subprocess.Popen(
            ["qemu-system-arm", "-M", "raspi0", *CLOCK,
             "-kernel", os.path.join(boot, "zImage"), "-initrd", os.path.join(boot, "initrd"),
             "-dtb", os.path.join(boot, "hub.dtb"),
             "-append", "%s %s hub.test=%s %s" % (CMDLINE, TEST_CMDLINE, test, options),
             "-drive", "file=%s,if=sd,format=raw" % self.image,
             "-display", "none", "-monitor", "none", "-no-reboot",
             "-qmp", "unix:%s,server=on,wait=off" % qmp,
             "-chardev", "stdio,id=%s,signal=off" % CONSOLE, "-serial", "chardev:" + CONSOLE,
             "-serial", "unix:%s,server=on,wait=on" % aux],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        run = _Run(self, qemu, console_path)
        clock = HubClock(qmp)
        clock_read = run.started
        chip = None
        forced = False
        stuck = None
        cut_at = None
        deadline = run.started + timeout * SCALE
        try:
            # QEMU holds the hub until the mini UART's socket has its client.
            while not os.path.exists(aux) and qemu.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            chip_args = [sys.executable, os.path.join(HERE, "chip.py"), "--state", self.chip_state,
                         "--connect", aux]
            if self.refuse:
                chip_args += ["--refuse", self.refuse]
            chip_path = os.path.join(self.work, "chip.log")
            with open(chip_path, "ab") as chip_log:
                chip_start = chip_log.tell()
                chip = subprocess.Popen(chip_args, stdin=subprocess.DEVNULL, stdout=chip_log,
                                        stderr=subprocess.STDOUT)
            while run.open:
                now = time.monotonic()
                if run.unmounted is not None and now > run.unmounted + SHUTDOWN_GRACE * SCALE:
                    # Left on at the very end of its shutdown: switch it off.
                    print("%s boot %d: still on %d s after its shutdown unmounted the SD card; switched off"
                          % (self.name, self.boots, SHUTDOWN_GRACE), flush=True)
                    forced = True
                    break
                if now >= clock_read + CLOCK_READ:
                    gained = clock.elapsed()
                    # Without the monitor, the host's seconds stand in for the hub's.
                    run.quiet += (now - clock_read) / SCALE if gained is None else gained
                    clock_read = now
                reason = None
                if now >= deadline:
                    reason = "still on after %d s" % (now - run.started)
                elif run.quiet > (silence if run.records else SILENCE):
                    reason = "no console line for %d s of the hub's time (%d s of the host's)" % (
                        run.quiet, now - run.last_line)
                elif run.trouble is not None and now > run.trouble + TROUBLE_GRACE * SCALE:
                    reason = "kernel trouble %d s ago" % (now - run.trouble)
                if reason is not None:
                    clock.close()  # QMP takes one client at a time
                    stuck = self._look_inside(run, qmp, reason)
                    break
                if cut is not None and cut.due(run, lambda: self._since(chip_path, chip_start)):
                    qemu.kill()
                    cut_at = time.monotonic() - run.started
                    print("%s boot %d: power cut (%s) %.1f s after power-on"
                          % (self.name, self.boots, cut.name, cut_at), flush=True)
                    break
                run.pump(now + (0.05 if cut is not None else 1))
        finally:
            clock.close()
            exited = cut_at is None and (qemu.poll() is not None or
                                         (not forced and stuck is None and self._wait(qemu, 5)))
            if not exited:
                qemu.kill()
                qemu.wait()
            ended = exited or forced
            if chip is not None and not self._wait(chip, 5):
                chip.kill()
                chip.wait()
            run.close()
        return Boot(run.text(), run.records, time.monotonic() - run.started, ended, stuck,
                    run.text(end=run.inspected), cut_at)

    @staticmethod
    def _since(path, offset):
        with open(path, encoding="latin-1") as f:
            f.seek(offset)
            return f.read().splitlines()

    def _look_inside(self, run, qmp, reason):
        """Where the stuck hub's CPU is and what its kernel says to SysRq;
        kept in WORK/name/stuck-N.txt and returned."""
        lines = ["%s boot %d: %s (%.0f s after power-on)"
                 % (self.name, self.boots, reason, time.monotonic() - run.started)]
        run.inspected = len(run.console)
        before = run.text()
        monitor = None
        try:
            monitor = stuck.Monitor(qmp)
            symbols = stuck.Symbols(self.image)
            lines += stuck.where(monitor, symbols)
            lines += stuck.devices(monitor)
            for key, what in stuck.SYSRQ:
                mark = len(run.console)
                stuck.sysrq(monitor, run.qemu.stdin, key, CONSOLE)
                run.pump(time.monotonic() + SYSRQ_FIRST * SCALE)
                give_up = time.monotonic() + SYSRQ_WAIT * SCALE
                while run.open and time.monotonic() < give_up and \
                        time.monotonic() < run.last_data + SYSRQ_QUIET * SCALE:
                    run.pump(time.monotonic() + 0.5)
                said = run.text(mark).strip()
                lines.append("SysRq %s (%s): %s" % (key, what, "%d console lines" % len(said.splitlines())
                                                    if said else "no answer"))
                lines += ["  " + line for line in stuck.summary(said)[:SYSRQ_LINES]]
            lines += stuck.where(monitor, symbols, samples=5)
        except (OSError, ValueError) as e:
            lines.append("the monitor: %s" % e)
        finally:
            if monitor is not None:
                monitor.close()
        lines.append("the console's last lines before:")
        lines += ["  " + line for line in before.splitlines()[-20:]]
        lines.append("(console: %s)" % run.console_path)
        report = "\n".join(lines)
        with open(os.path.join(self.work, "stuck-%d.txt" % self.boots), "w", encoding="utf-8") as f:
            f.write(report + "\n")
        print(report, flush=True)
        return report

    @staticmethod
    def _wait(proc, seconds):
        try:
            proc.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def close(self):
        if self.discard:
            os.unlink(self.image)
