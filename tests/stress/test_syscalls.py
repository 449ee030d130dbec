"""A request costs the relay's floor of system calls, and no more.

strace counts every system call of the launcher and both workers while one
client makes a few thousand round trips on one connection. The floor is nine:
the frontend waits, takes the request and passes it on, waits, takes the answer
and sends it; the backend waits (the wait that lets a stop in), reads and
answers. A count, not a time: it does not depend on the machine's load.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from zorvitest.service import Service
from zorvitest.wait import wait_until

STRACE = shutil.which("strace")
REQUESTS = 3000
FLOOR = 9
# Attaching interrupts the wait each process is blocked in: a few calls more in all.
SLACK = 12


def traced(pid):
    with open("/proc/%d/status" % pid) as f:
        return re.search(r"^TracerPid:\s+([1-9]\d*)$", f.read(), re.M) is not None


def calls_by_name(summary):
    """{system call: calls} from strace -c's table."""
    counts = {}
    for line in summary.splitlines():
        fields = line.split()
        # "% time  seconds  usecs/call  calls  [errors]  syscall"
        if len(fields) in (5, 6) and fields[3].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts


@unittest.skipIf(STRACE is None, "strace is not installed")
class SystemCalls(unittest.TestCase):
    def test_a_request_costs_no_more_than_the_floor(self):
        s = Service()
        out = tempfile.NamedTemporaryFile(prefix="zorvi-strace-", delete=False)
        out.close()
        try:
            c = s.client()
            self.assertEqual(c.recv(), "nfy;idle;;;")
            workers = [s.launcher_pid(), s.worker_host_pid("Frontend"), s.worker_host_pid("Backend")]
            tracer = subprocess.Popen(
                [STRACE, "-c", "-f", "-o", out.name, *[arg for pid in workers for arg in ("-p", str(pid))]],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            try:
                wait_until(lambda: all(traced(pid) for pid in workers), 10, "strace to attach")
                for n in range(1, REQUESTS + 1):
                    c.send("req;%d;revert" % n)
                    self.assertEqual(c.recv(), "rsp;%d;false;unsupported command" % n)
            finally:
                tracer.send_signal(signal.SIGINT)
                tracer.wait(30)
            with open(out.name) as f:
                summary = f.read()
        finally:
            os.unlink(out.name)
            s.close()

        counts = calls_by_name(summary)
        total = sum(counts.values())
        print(
            "system calls over %d requests: %d (%.2f a request): %s"
            % (REQUESTS, total, total / REQUESTS, ", ".join("%s %d" % kv for kv in sorted(counts.items())))
        )
        self.assertGreaterEqual(total, FLOOR * REQUESTS, "strace did not count the relay:\n" + summary)
        self.assertLessEqual(
            total, FLOOR * REQUESTS + SLACK, "a request costs more system calls than the floor:\n" + summary
        )


if __name__ == "__main__":
    unittest.main()
