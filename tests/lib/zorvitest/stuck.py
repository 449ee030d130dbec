"""Looks inside an emulated hub board that stopped answering: where its CPU
is (QEMU's QMP socket, the kernel's text symbols) and, if the kernel can still
answer, its backtraces (magic SysRq on the console: a break, then the key).
"""
import bisect
import collections
import json
import os
import re
import socket
import subprocess
import time

REGISTER = re.compile(r"\bR(1[45])=([0-9a-f]{8})")
MODE = re.compile(r"PSR=[0-9a-f]{8} \S+ \S+ \S+ (\w+)")
TEXT = set("tTwW")
KALLSYMS = "/var/lib/hub-test/kallsyms"
SAMPLES = 20  # PC samples, SAMPLE_GAP seconds apart: a livelock shows as few places
SAMPLE_GAP = 0.25
# Magic SysRq: the console's log level up (the hub's sysctl keeps task dumps
# off the console), the interrupted context's registers and stack (a
# uniprocessor kernel has no "l"), every task, the blocked ones.
SYSRQ = (("8", "console log level 8"), ("p", "registers"), ("t", "all tasks"), ("w", "blocked tasks"))
TASK = re.compile(r"\btask:(\S+) +state:(\w)")


# Registers of the hub's SoC worth seeing in a stuck hub (physical address,
# words): whether a timer compare lies behind the counter (it then fires only
# when the 32-bit microsecond counter wraps, 71 minutes on), and which
# interrupts are pending and enabled.
SYSTEM_TIMER = 0x20003000  # CS, CLO, CHI, C0, C1, C2, C3
INTERRUPTS = 0x2000B200  # basic pending, pending 1, 2, FIQ, enable 1, 2, basic


class Monitor:
    """QEMU's QMP on a Unix socket: one command at a time."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.pending = b""
        self._reply()  # the greeting
        self.execute("qmp_capabilities")

    def _reply(self):
        while True:
            while b"\n" not in self.pending:
                data = self.sock.recv(65536)
                if not data:
                    raise OSError("QEMU closed its monitor")
                self.pending += data
            line, self.pending = self.pending.split(b"\n", 1)
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        reply = self._reply()
        if "error" in reply:
            raise OSError("%s: %s" % (command, reply["error"].get("desc")))
        return reply.get("return")

    def hmp(self, line):
        return self.execute("human-monitor-command", **{"command-line": line})

    def close(self):
        self.sock.close()


class HubClock:
    """The hub's own time: its system timer's microsecond counter (32 bits: it
    wraps every 71 minutes), read through QMP."""

    def __init__(self, path):
        self.path, self.monitor, self.counter = path, None, None

    def elapsed(self):
        """Hub seconds since the last call (0 on the first); None while the
        monitor cannot say."""
        try:
            if self.monitor is None:
                self.monitor = Monitor(self.path)
            counter = words(self.monitor, SYSTEM_TIMER + 4, 1)[0]
        except (OSError, ValueError, IndexError):
            self.close()
            return None
        last, self.counter = self.counter, counter
        return 0.0 if last is None else ((counter - last) & 0xFFFFFFFF) / 1e6

    def close(self):
        if self.monitor is not None:
            self.monitor.close()
            self.monitor = None


class Symbols:
    """The kernel's text symbols as the hub wrote them from /proc/kallsyms
    to its SD card (in-hub/hub-test), read with debugfs from the card's
    image; addresses outside them (modules, user space) are named by their
    region. Without an image, kernel addresses are named as such."""

    def __init__(self, image=None, path=KALLSYMS):
        self.addresses, self.names = [], []
        if image is None:
            return
        # The card of a running hub: its journal replayed on a copy first.
        copy = image + ".symbols"
        for argv in (["cp", "--sparse=always", image, copy], ["e2fsck", "-E", "journal_only", "-y", copy]):
            subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        done = subprocess.run(
            ["debugfs", "-R", "cat " + path, copy],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        os.unlink(copy)
        entries = sorted(
            (int(a, 16), n)
            for a, t, n in (line.split()[:3] for line in done.stdout.splitlines() if line.count(" ") >= 2)
            if t in TEXT
        )
        self.addresses = [a for a, _ in entries]
        self.names = [n for _, n in entries]

    def name(self, address):
        if address < 0xBF000000:
            return "%08x (user space)" % address
        if address < 0xC0000000:
            return "%08x (a module)" % address
        if address >= 0xFFFF0000:
            return "%08x (the exception vectors)" % address
        i = bisect.bisect_right(self.addresses, address) - 1
        if i < 0:
            return "%08x (kernel)" % address
        return "%s+0x%x" % (self.names[i], address - self.addresses[i])


def where(monitor, symbols, samples=SAMPLES, gap=SAMPLE_GAP):
    """Samples the CPU's PC and LR; returns the report's lines, the most
    frequent places first."""
    seen = collections.Counter()
    for n in range(samples):
        text = monitor.hmp("info registers")
        regs = dict(REGISTER.findall(text))
        mode = MODE.search(text)
        pc, lr = int(regs.get("15", "0"), 16), int(regs.get("14", "0"), 16)
        seen[(symbols.name(pc), mode.group(1) if mode else "?", symbols.name(lr))] += 1
        if n + 1 < samples:
            time.sleep(gap)
    lines = ["where the CPU is (%d samples of PC, %.2f s apart):" % (samples, gap)]
    for (pc, mode, lr), count in seen.most_common():
        lines.append("  %3d x %s [%s], lr %s" % (count, pc, mode, lr))
    return lines


def words(monitor, address, count):
    """count 32-bit words of physical memory, from QEMU's xp."""
    text = monitor.hmp("xp /%dwx 0x%x" % (count, address))
    return [int(w, 16) for w in re.findall(r"\b0x([0-9a-f]{8})\b(?!:)", text)][:count]


def devices(monitor):
    """The system timer's compares against its counter, and the interrupt
    controller's pending and enabled bits."""
    lines = []
    timer = words(monitor, SYSTEM_TIMER, 7)
    if len(timer) == 7:
        cs, clo = timer[0], timer[1]
        lines.append("system timer: CS=%08x CLO=%08x" % (cs, clo))
        for n, compare in enumerate(timer[3:]):
            ahead = (compare - clo) & 0xFFFFFFFF
            lines.append(
                "  C%d=%08x: fires in %.6f s%s" % (n, compare, ahead / 1e6, ", matched" if cs & (1 << n) else "")
            )
    irq = words(monitor, INTERRUPTS, 7)
    if len(irq) == 7:
        lines.append(
            "interrupts: pending basic %08x, 1 %08x, 2 %08x; enabled 1 %08x, 2 %08x, basic %08x"
            % (irq[0], irq[1], irq[2], irq[4], irq[5], irq[6])
        )
    return lines


def summary(said):
    """A task dump shortened for the report: every task's line, the stacks of
    those running (R) or waiting uninterruptibly (D) only."""
    out, keep = [], True
    for line in said.splitlines():
        m = TASK.search(line)
        if m:
            keep = m.group(2) in "RD"
            out.append(line)
        elif keep:
            out.append(line)
    return out


def sysrq(monitor, console, key, chardev):
    """A break on the console, then the key: the kernel takes it as SysRq."""
    monitor.execute("chardev-send-break", id=chardev)
    time.sleep(0.2)
    console.write(key.encode())
    console.flush()
