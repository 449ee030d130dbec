"""The emulated hub board: Debian's armel Pi kernel on QEMU's raspi0 (BCM2835,
ARM1176), the device tree a hub maker gives it, and one boot at a time.

The kernel is fetched and unpacked once into a cache (tests/lib/board/
fetch-kernel), its Pi Zero tree made the hub's (build-dtb: ttyaux's overlay and
what QEMU does not model). A boot's console (the PL011) is a pipe, kept in
WORK/console-N.log; the mini UART, QEMU's second serial port, is WORK/aux.sock,
on which QEMU holds the board until a peer connects; QMP is WORK/qmp.sock.
QEMU runs with -no-reboot: a reboot or a power-off ends the boot.

A boot that passes its deadline, whose console says nothing for `silence`
seconds of the board's own time, or that showed kernel trouble is looked into
(zorvitest.stuck: where its CPU is, its timer and interrupts, magic SysRq) and
switched off; the report goes to WORK/stuck-N.txt.
"""
import os
import re
import selectors
import subprocess
import time

from zorvitest import stuck

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "board")
SCALE = float(os.environ.get("ZORVI_TIME_SCALE", "1"))
# The board's clock counts instructions: with the host's clock, a QEMU thread
# preempted while the kernel arms its timer leaves the compare behind the
# counter, and the board gets no timer interrupt for 71 minutes (docs/hub.md,
# "The hub's clock"). ZORVI_HUB_CLOCK replaces the options, to measure against.
CLOCK = tuple(os.environ.get("ZORVI_HUB_CLOCK", "-icount shift=2,sleep=on").split())
QEMU = ("qemu-system-arm", "-M", "raspi0", "-display", "none", "-monitor", "none", "-no-reboot")
CONSOLE = "console"  # QEMU's name of the PL011's character device
# Silence is counted on the board's clock: a board starved of the host's CPU
# is slow, not stuck.
CLOCK_READ = 5  # host seconds between two reads of the board's clock
# Each SysRq key's answer: read until the console has been quiet a while.
SYSRQ_FIRST, SYSRQ_QUIET, SYSRQ_WAIT = 3, 2, 60
SYSRQ_LINES = 200  # of each answer, in the report (the console has all)
# QEMU's raspi0 sometimes stays on after systemd's last step (once in about
# twenty boots, on a loaded machine): once the SD card is unmounted, the boot
# is over; the board gets this long to end it itself.
SHUTDOWN_DONE = b"systemd-shutdown[1]: All filesystems unmounted."
SHUTDOWN_GRACE = 30
# The kernel's last line before it hands the board to the power controller (the
# emulated watchdog). Should machine_power_off() or machine_restart() return
# before QEMU acts on it, 6.1 warns in do_exit() and panics: the emulator's
# timing (a real BCM2835 is reset 150 us later), not trouble of the board's.
HANDED_OVER = re.compile(r"reboot: (Power down|Restarting system)")


def kernel():
    """The folder of Debian's kernel (zImage, dtbs/, linux/ with its headers,
    release, vermagic), fetched into the cache when absent."""
    return _tool("fetch-kernel")


def device_tree(kernel_dir, out):
    """The hub's device tree, written to out."""
    return _tool("build-dtb", kernel_dir, out)


def _tool(name, *args):
    done = subprocess.run(
        [os.path.join(TOOLS, name), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True
    )
    if done.returncode != 0:
        raise SystemExit("board: %s exited %d" % (name, done.returncode))
    return done.stdout.strip().splitlines()[-1]


class Boot:
    """One boot. Subclasses take the console's lines (line), connect the mini
    UART's peer (connect, disconnect) and may cut the power (cut_due); the
    kernel is in trouble on a line that trouble_pattern matches (troubled)."""

    # Oops, BUG, panics and stack dumps.
    trouble_pattern = re.compile(r"Oops|BUG:|Kernel panic|Call trace:|Backtrace:|Unable to handle")
    trouble_grace = 30  # host seconds from the first trouble to the look inside
    echo = False  # the whole console to standard output, as it comes
    tick = 1.0  # host seconds between two looks at the clock, the bounds and cut_due

    def __init__(self, work, number, files, cmdline, timeout, silence=120, card=None):
        self.work, self.number = work, number
        self.console_path = os.path.join(work, "console-%d.log" % number)
        self.aux, self.qmp = os.path.join(work, "aux.sock"), os.path.join(work, "qmp.sock")
        for path in (self.aux, self.qmp):
            if os.path.exists(path):
                os.unlink(path)
        self.argv = [*QEMU, *CLOCK, "-kernel", files["kernel"], "-dtb", files["dtb"], "-append", cmdline]
        self.argv += ["-qmp", "unix:%s,server=on,wait=off" % self.qmp, "-chardev", "stdio,id=%s,signal=off" % CONSOLE]
        self.argv += ["-serial", "chardev:" + CONSOLE, "-serial", "unix:%s,server=on,wait=on" % self.aux]
        if files.get("initrd"):
            self.argv += ["-initrd", files["initrd"]]
        if card:
            self.argv += ["-drive", "file=%s,if=sd,format=raw" % card]
        self.card, self.timeout, self.silence = card, timeout, silence
        self.console = bytearray()
        self.pending = b""
        self.watched = {}  # more descriptors to read while the board runs: {fd: handler}
        self.quiet = 0.0  # board seconds since the last console line
        self.unmounted = self.first_trouble = self.trouble_line = self.inspected = None
        self.handed_over = False  # the kernel said HANDED_OVER
        self.stuck = None  # the report on a board that stopped answering
        self.cut_at = None  # host seconds from power-on to a power cut
        self.status = None  # QEMU's exit status, when the board ended by itself
        self.ended = False  # rebooted or powered off (QEMU exited, or the card was unmounted)

    # -- what subclasses give ------------------------------------------------

    def line(self, text, now):
        """A console line; now: host seconds since power-on."""

    def connect(self):
        """The mini UART's peer, once QEMU listens on self.aux."""

    def disconnect(self):
        pass

    def troubled(self, text):
        """Whether a console line shows the kernel in trouble."""
        return self.trouble_pattern.search(text)

    def cut_due(self):
        """Why the power is to be cut now; None: not now."""
        return None

    def symbols(self):
        """The kernel's text symbols, for the stuck report."""
        return stuck.Symbols()

    # -- the boot --------------------------------------------------------------

    def run(self):
        self.qemu = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.log = open(self.console_path, "wb")
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.qemu.stdout, selectors.EVENT_READ)
        self.started = self.last_line = self.last_data = time.monotonic()
        self.deadline = self.started + self.timeout * SCALE
        self.open = True
        clock, clock_read = stuck.HubClock(self.qmp), self.started
        forced = False
        try:
            while not os.path.exists(self.aux) and self.qemu.poll() is None and time.monotonic() < self.deadline:
                time.sleep(0.05)
            self.connect()
            for fd, handler in self.watched.items():
                self.sel.register(fd, selectors.EVENT_READ, handler)
            while self.open:
                now = time.monotonic()
                if self.unmounted is not None and now > self.unmounted + SHUTDOWN_GRACE * SCALE:
                    print(
                        "%s: on %d s after its shutdown unmounted the card" % (self.name(), SHUTDOWN_GRACE), flush=True
                    )
                    forced = True
                    break
                if now >= clock_read + CLOCK_READ:
                    gained = clock.elapsed()
                    # Without the monitor, the host's seconds stand in for the board's.
                    self.quiet += (now - clock_read) / SCALE if gained is None else gained
                    clock_read = now
                reason, cut = self._stuck(now), self.cut_due()
                if reason:
                    clock.close()  # QMP takes one client at a time
                    self._look_inside(reason)
                    break
                if cut:
                    self.qemu.kill()
                    self.cut_at = time.monotonic() - self.started
                    print("%s: power cut (%s) %.1f s after power-on" % (self.name(), cut, self.cut_at), flush=True)
                    break
                self.pump(now + self.tick)
        finally:
            clock.close()
            self._end(forced)
        self.seconds = time.monotonic() - self.started
        return self

    def _stuck(self, now):
        """Why the board counts as stuck now; None if it does not."""
        if now >= self.deadline:
            return "still on after %d s" % (now - self.started)
        if self.quiet > self.silence:
            silent = now - self.last_line
            return "no console line for %d s of the board's time (%d s of the host's)" % (self.quiet, silent)
        if self.first_trouble is not None and now > self.first_trouble + self.trouble_grace * SCALE:
            return "kernel trouble %d s ago" % (now - self.first_trouble)
        return None

    def _end(self, forced):
        """QEMU ended or killed; ended: by the board itself."""
        exited = self.cut_at is None and (
            self.qemu.poll() is not None or (not forced and self.stuck is None and ended_within(self.qemu, 5))
        )
        if exited:
            self.status = self.qemu.returncode
        else:
            self.qemu.kill()
            self.qemu.wait()
        self.ended = exited or forced
        self.disconnect()
        self.log.close()
        self.sel.close()
        for stream in (self.qemu.stdin, self.qemu.stdout):
            try:
                stream.close()
            except BrokenPipeError:
                pass

    def name(self):
        return "%s boot %d" % (os.path.basename(self.work), self.number)

    def pump(self, until):
        """Reads the console (and the watched descriptors) until the time
        until or the console's end."""
        while self.open:
            left = until - time.monotonic()
            if left <= 0:
                return
            ready = self.sel.select(left)
            if not ready:
                return
            for key, _ in ready:
                if key.data is not None:
                    key.data()
                    continue
                data = os.read(self.qemu.stdout.fileno(), 65536)
                if not data:
                    self.open = False
                    return
                self._console(data)

    def _console(self, data):
        self.log.write(data)
        self.log.flush()
        if self.echo:
            os.write(1, data)
        self.console += data
        now = self.last_data = time.monotonic()
        if self.unmounted is None and SHUTDOWN_DONE in self.console:
            self.unmounted = now
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            self.last_line, self.quiet = now, 0.0
            text = line.decode("latin-1").rstrip("\r")
            self.handed_over = self.handed_over or bool(HANDED_OVER.search(text))
            if self.first_trouble is None and self.inspected is None and not self.handed_over and self.troubled(text):
                self.first_trouble, self.trouble_line = now, text
            self.line(text, now - self.started)

    def text(self, start=0, end=None):
        return self.console[start:end].decode("latin-1").replace("\r\n", "\n")

    def own(self):
        """The console before anyone looked inside, up to the kernel's hand-over."""
        text = self.text(end=self.inspected)
        handed = HANDED_OVER.search(text)
        return text if handed is None else text[: text.find("\n", handed.end()) + 1 or len(text)]

    def tail(self, lines=40):
        return "\n".join(self.text().splitlines()[-lines:])

    def _look_inside(self, reason):
        """Where the stuck board's CPU is and what its kernel says to SysRq."""
        lines = ["%s: %s (%.0f s after power-on)" % (self.name(), reason, time.monotonic() - self.started)]
        self.inspected = len(self.console)
        before = self.text()
        monitor = None
        try:
            monitor = stuck.Monitor(self.qmp)
            symbols = self.symbols()
            lines += stuck.where(monitor, symbols)
            lines += stuck.devices(monitor)
            for key, what in stuck.SYSRQ:
                mark = len(self.console)
                stuck.sysrq(monitor, self.qemu.stdin, key, CONSOLE)
                self.pump(time.monotonic() + SYSRQ_FIRST * SCALE)
                give_up = time.monotonic() + SYSRQ_WAIT * SCALE
                while (
                    self.open and time.monotonic() < give_up and time.monotonic() < self.last_data + SYSRQ_QUIET * SCALE
                ):
                    self.pump(time.monotonic() + 0.5)
                said = self.text(mark).strip()
                lines.append(
                    "SysRq %s (%s): %s"
                    % (key, what, "%d console lines" % len(said.splitlines()) if said else "no answer")
                )
                lines += ["  " + line for line in stuck.summary(said)[:SYSRQ_LINES]]
            lines += stuck.where(monitor, symbols, samples=5)
        except (OSError, ValueError) as e:
            lines.append("the monitor: %s" % e)
        finally:
            if monitor is not None:
                monitor.close()
        lines.append("the console's last lines before:")
        lines += ["  " + line for line in before.splitlines()[-20:]]
        lines.append("(console: %s)" % self.console_path)
        self.stuck = "\n".join(lines)
        with open(os.path.join(self.work, "stuck-%d.txt" % self.number), "w", encoding="utf-8") as f:
            f.write(self.stuck + "\n")
        print(self.stuck, flush=True)


def ended_within(proc, seconds):
    """Whether proc ends within seconds (it is reaped if so)."""
    try:
        proc.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False
