"""A dpkg run cut off by a power failure must not be a dead end: the next
procedure finishes it before its first command, or stops at its first step."""
import os
import shutil
import tempfile
import unittest

from zorvitest.procedures import ERASE, MIGRATION, commands, notification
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


def clearsigned(text):
    return ("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n%s-----BEGIN PGP SIGNATURE-----\n\n"
            "iHUEARYKAB0WIQQ=\n-----END PGP SIGNATURE-----\n" % text)


def release(indexes):
    """A Release file's text listing indexes {path: content}."""
    return "Suite: stable\nSHA256:\n" + "".join(
        " %064x %d %s\n" % (n, len(content), path) for n, (path, content) in enumerate(sorted(indexes.items())))


# Three repositories' lists as a power cut leaves them: the new vendor's
# InRelease cut short (its index cannot be judged), the old one's index
# Packages cut short under a whole InRelease, a repository signed apart
# (Release, Release.gpg) and an unsigned one left whole. An index name escapes
# '_' as apt does.
PACKAGES = "Package: qdtunnel\nVersion: 2.0\n\n" * 20
NEW, OLD, APART, UNSIGNED = ("_srv_repo_dists_stable_", "old.example_debian_dists_legacy_", "apart_dists_x%5fy_",
                             "local_dists_z_")
SOUND = {NEW + "InRelease": clearsigned(release({"main/binary-armel/Packages": PACKAGES})),
         NEW + "main_binary-armel_Packages": PACKAGES,
         OLD + "InRelease": clearsigned(release({"main/binary-armel/Packages": PACKAGES})),
         OLD + "main_binary-armel_Packages": PACKAGES,
         APART + "Release": release({"main/binary_all/Packages": PACKAGES}),
         APART + "Release.gpg": clearsigned("")[clearsigned("").index("-----BEGIN PGP SIGNATURE"):],
         APART + "main_binary%5fall_Packages": PACKAGES,
         UNSIGNED + "Release": release({"main/binary-armel/Packages": PACKAGES}),
         UNSIGNED + "main_binary-armel_Packages": PACKAGES}
CUT = dict(SOUND, **{NEW + "InRelease": SOUND[NEW + "InRelease"][:200], OLD + "main_binary-armel_Packages": ""})
# The lists the first apt-get update finds, named in STATE/left.
LEFT = "#!/bin/bash\nfor f in /var/lib/apt/lists/*; do if [ -f \"$f\" ]; then echo \"${f##*/}\"; fi; done >%s/left\n"


class CutShortAptLists(unittest.TestCase):
    """apt refuses every command while one list is cut short: the procedure
    removes what apt cannot read and fetches it again before its first
    command; sound lists cost nothing."""

    def run_upgrade(self, lists, fetch="run={state}/left.sh"):
        d = tempfile.mkdtemp(prefix="zorvi-lists-")
        self.addCleanup(shutil.rmtree, d, True)
        for name, text in lists.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        state = state_with({})
        with open(os.path.join(state, "left.sh"), "w") as f:
            f.write(LEFT % state)
        os.chmod(os.path.join(state, "left.sh"), 0o755)
        s = Service("--apt-lists", d, "--rule", "apt-get update nth=1," + fetch, state=state)
        try:
            c = s.client()
            c.recv()
            c.send("req;5;upgrade")
            got = c.recv_until(lambda t: t.endswith(";completed;;Completed") or t == "nfy;idle;;;", 30)
            self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
            calls = [(n, a) for n, a, _ in s.stub_calls()]
            self.assertEqual(s.stop(), 0)
            left = os.path.join(state, "left")
            with open(left) if os.path.exists(left) else open(os.devnull) as f:
                return calls, sorted(f.read().split()), s.stdout()
        finally:
            s.close()

    def test_lists_cut_short_are_removed_and_fetched_before_the_first_command(self):
        calls, left, out = self.run_upgrade(CUT)
        self.assertEqual(calls, [("apt-get", "update")] + command_calls(commands(MIGRATION)))
        self.assertEqual(left, sorted([OLD + "InRelease"] + [n for n in SOUND if n.startswith((APART, UNSIGNED))]))
        self.assertIn("apt's lists: 3 files in /var/lib/apt/lists cut short or empty, removed; fetching them again\n"
                      "\n=== apt-get update ===\n", out)
        self.assertNotIn("apt-get update failed", out)
        self.assertLess(out.index("=== apt-get update ==="), out.index("=== cp "))

    def test_a_failed_fetch_leaves_the_steps_to_find_out(self):
        calls, _, out = self.run_upgrade(CUT, fetch="exit=100")
        self.assertEqual(calls, [("apt-get", "update")] + command_calls(commands(MIGRATION)))
        self.assertIn("apt's lists: apt-get update failed; going on with the lists apt can read", out)

    def test_sound_lists_are_left_alone(self):
        calls, left, out = self.run_upgrade(SOUND)
        self.assertEqual(calls, command_calls(commands(MIGRATION)))
        self.assertEqual(left, sorted(SOUND))  # as the procedure's own apt_update found them
        self.assertNotIn("apt's lists", out)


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
