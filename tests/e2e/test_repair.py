"""A dpkg run cut off by a power failure must not be a dead end: the next
procedure finishes it before its first command, or stops at its first step."""
import os
import shutil
import tempfile
import unittest

from zorvitest.procedures import ERASE, commands, notification
from zorvitest.service import EMPTY_ROOT, Service, command_calls, state_with
from zorvitest.wait import wait_until

CONFIGURE = ("dpkg", "--force-confdef --force-confold --configure -a")
KEEP = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"


def stanza(name, status):
    return "Package: %s\nStatus: %s\nVersion: 1.0\nArchitecture: all\n\n" % (name, status)


class InterruptedDpkg(unittest.TestCase):
    def dpkg_dir(self, status, journal=()):
        d = tempfile.mkdtemp(prefix="zorvi-dpkg-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "status"), "w") as f:
            f.write(status)
        os.mkdir(os.path.join(d, "updates"))
        for name in journal:
            with open(os.path.join(d, "updates", name), "w") as f:
                f.write(stanza("qd-log-mqtt", "install ok unpacked"))
        return d

    def run_erase(self, *options):
        s = Service(*options)
        try:
            c = s.client()
            c.recv()
            c.send("req;5;erase_upgrade")
            got = c.recv_until(lambda t: t.endswith(";completed;;Completed") or t == "nfy;idle;;;", 30)
            calls = [(n, a) for n, a, _ in s.stub_calls()]
            frontends = {f for _, _, f in s.stub_calls()}
            self.assertEqual(s.stop(), 0)
            return got, calls, frontends, s.stdout()
        finally:
            s.close()

    @unittest.skipIf(EMPTY_ROOT, "the stubs' mend-dpkg needs perl, which the empty root does not have")
    def test_repaired_before_the_first_command_then_the_procedure_runs(self):
        d = self.dpkg_dir(stanza("quillet", "install ok installed")
                          + stanza("qd-log-mqtt", "install ok half-configured")
                          + stanza("python3", "install reinstreq half-installed"), journal=("0000",))
        got, calls, frontends, out = self.run_erase(
            "--dpkg", d, "--rule", "apt-get -qy install --reinstall* mend-dpkg")
        self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
        reinstall = ("apt-get", "-qy install --reinstall python3 " + KEEP)
        self.assertEqual(calls, [CONFIGURE, reinstall] + command_calls(commands(ERASE)))
        self.assertEqual(frontends, {"DEBIAN_FRONTEND=noninteractive"})
        # Announced like every step's command, after the procedure started.
        self.assertLess(out.index("Backend received upgrade command"), out.index("\n=== dpkg --force-confdef"))
        self.assertIn("\n=== apt-get -qy install --reinstall python3 %s ===\n" % KEEP, out)

    def test_a_failed_repair_stops_the_procedure_at_its_first_step(self):
        d = self.dpkg_dir(stanza("python3", "install reinstreq half-installed"))
        got, calls, _, out = self.run_erase("--dpkg", d)  # the stubs mend nothing
        self.assertEqual(got[-2:], [notification("erase_upgrade", ERASE, "prepare"), "nfy;idle;;;"])
        self.assertEqual(calls, [CONFIGURE, ("apt-get", "-qy install --reinstall python3 " + KEEP)])
        self.assertIn("dpkg is still not consistent", out)

    @unittest.skipIf(EMPTY_ROOT, "the stubs' mend-dpkg needs perl, which the empty root does not have")
    def test_a_journal_alone_needs_only_configure(self):
        d = self.dpkg_dir(stanza("quillet", "install ok installed"), journal=("0001", "0002"))
        got, calls, _, _ = self.run_erase("--dpkg", d, "--rule", "dpkg --force-confdef* mend-dpkg")
        self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
        self.assertEqual(calls, [CONFIGURE] + command_calls(commands(ERASE)))


# Another package manager at work, inside the sandbox: holds dpkg's front-end
# lock, writes its pid (as the sandbox sees it) to STATE/holder and lets go
# once STATE/release exists.
HOLDER = """import fcntl, os, sys, time
lock = open("/var/lib/dpkg/lock-frontend", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
with open(os.path.join(sys.argv[1], "holder.new"), "w") as f:
    f.write(str(os.getpid()))
os.rename(os.path.join(sys.argv[1], "holder.new"), os.path.join(sys.argv[1], "holder"))
while not os.path.exists(os.path.join(sys.argv[1], "release")):
    time.sleep(0.05)
"""


@unittest.skipIf(EMPTY_ROOT, "the empty root runs the daemon alone, without python to hold the lock")
class BusyDpkg(unittest.TestCase):
    def start(self, *options):
        state = state_with({"holder.py": (HOLDER, 0o644)})
        s = Service(*options, state=state,
                    command="python3 %s/holder.py %s & exec $DAEMON" % (state, state))
        try:
            holder = wait_until(lambda: os.path.exists(os.path.join(state, "holder")), 10, "the lock's holder")
            with open(os.path.join(state, "holder")) as f:
                holder = int(f.read())
            c = s.client()
            c.recv()
            c.send("req;5;erase_upgrade")
            self.assertEqual(c.recv(), "rsp;5;true;")
            busy = "dpkg is busy: pid %d holds /var/lib/dpkg/lock-frontend" % holder
            wait_until(lambda: busy in s.stdout(), 10, "the holder's line")
            return s, c, holder
        except BaseException:
            s.close()
            raise

    def test_a_held_lock_is_waited_for_and_the_procedure_runs_after_its_release(self):
        s, c, _ = self.start()
        try:
            self.assertEqual(s.stub_calls(), [])  # dpkg's state is not even judged meanwhile
            s.open_gate("release")
            got = c.recv_until(lambda t: t.endswith(";completed;;Completed") or t == "nfy;idle;;;", 30)
            self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
            self.assertEqual(s.stdout().count("dpkg is busy"), 1)  # logged once
            self.assertEqual(s.stop(), 0)
        finally:
            s.close()

    def test_a_lock_never_released_fails_the_first_step_at_the_bound(self):
        # 10 minutes, divided by 300: 2 s.
        s, c, holder = self.start("--limit-divisor", "300")
        try:
            got = c.recv_until(lambda t: t == "nfy;idle;;;", 30)
            self.assertEqual(got[-2:], [notification("erase_upgrade", ERASE, "prepare"), "nfy;idle;;;"])
            self.assertRegex(s.stdout(), r"Step prepare failed: /var/lib/dpkg/lock-frontend still held by pid %d "
                             r"after 2 s\n" % holder)
            self.assertEqual(s.stub_calls(), [])
            self.assertEqual(s.stop(), 0)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
