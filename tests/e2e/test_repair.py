"""A dpkg run cut off by a power failure must not be a dead end: the next
procedure finishes it before its first command, or stops at its first step."""
import os
import shlex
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


@unittest.skipIf(EMPTY_ROOT, "the empty root has no dpkg-query to ask about dpkg's state")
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

    def test_repaired_before_the_first_command_then_the_procedure_runs(self):
        d = self.dpkg_dir(
            stanza("quillet", "install ok installed")
            + stanza("qd-log-mqtt", "install ok half-configured")
            + stanza("python3", "install reinstreq half-installed"),
            journal=("0000",),
        )
        got, calls, frontends, out = self.run_erase("--dpkg", d, "--rule", "apt-get -qy install --reinstall* mend-dpkg")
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

    def test_a_journal_alone_needs_only_configure(self):
        d = self.dpkg_dir(stanza("quillet", "install ok installed"), journal=("0001", "0002"))
        got, calls, _, _ = self.run_erase("--dpkg", d, "--rule", "dpkg --force-confdef* mend-dpkg")
        self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
        self.assertEqual(calls, [CONFIGURE] + command_calls(commands(ERASE)))


def clearsigned(text):
    return (
        "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n%s-----BEGIN PGP SIGNATURE-----\n\n"
        "iHUEARYKAB0WIQQ=\n-----END PGP SIGNATURE-----\n" % text
    )


def release(indexes):
    """A Release file's text listing indexes {path: content}."""
    return "Suite: stable\nSHA256:\n" + "".join(
        " %064x %d %s\n" % (n, len(content), path) for n, (path, content) in enumerate(sorted(indexes.items()))
    )


# Three repositories' lists as a power cut leaves them: the new vendor's
# InRelease cut short (its index cannot be judged), the old one's index
# Packages cut short under a whole InRelease, a repository signed apart
# (Release, Release.gpg) and an unsigned one left whole. An index name escapes
# '_' as apt does.
PACKAGES = "Package: qdtunnel\nVersion: 2.0\n\n" * 20
NEW, OLD, APART, UNSIGNED = (
    "_srv_repo_dists_stable_",
    "old.example_debian_dists_legacy_",
    "apart_dists_x%5fy_",
    "local_dists_z_",
)
SOUND = {
    NEW + "InRelease": clearsigned(release({"main/binary-armel/Packages": PACKAGES})),
    NEW + "main_binary-armel_Packages": PACKAGES,
    OLD + "InRelease": clearsigned(release({"main/binary-armel/Packages": PACKAGES})),
    OLD + "main_binary-armel_Packages": PACKAGES,
    APART + "Release": release({"main/binary_all/Packages": PACKAGES}),
    APART + "Release.gpg": clearsigned("")[clearsigned("").index("-----BEGIN PGP SIGNATURE") :],
    APART + "main_binary%5fall_Packages": PACKAGES,
    UNSIGNED + "Release": release({"main/binary-armel/Packages": PACKAGES}),
    UNSIGNED + "main_binary-armel_Packages": PACKAGES,
}
CUT = dict(SOUND, **{NEW + "InRelease": SOUND[NEW + "InRelease"][:200], OLD + "main_binary-armel_Packages": ""})
# The sources those lists are apt's for, so that apt reads them in the sandbox.
SOURCES = (
    "deb [arch=armel] file:/srv/repo stable main\n"
    "deb [arch=armel] http://old.example/debian legacy main\n"
    "deb [arch=armel] http://apart x_y main\n"
    "deb [arch=armel] http://local z main\n"
)
OWED = "zorvi-upgrade.fetch-owed"
# The lists the first apt-get update finds, named in STATE/left; a fetch writes
# the sound lists back and leaves STATE/fetched.
LEFT = '#!/bin/bash\nfor f in /var/lib/apt/lists/*; do if [ -f "$f" ]; then echo "${f##*/}"; fi; done >%s/left\n'
FETCH = "#!/bin/bash\n%s\n: >%s/fetched\n"
# An install that, like apt's, finds nothing to install until the lists are fetched.
NEEDS_FETCH = "#!/bin/bash\n[ -e %s/fetched ] || { echo 'E: Unable to locate package' >&2; exit 100; }\n"


@unittest.skipIf(EMPTY_ROOT, "the empty root has no apt to ask whether it can read its lists")
class CutShortAptLists(unittest.TestCase):
    """apt refuses every command while one list is cut short: the procedure
    asks apt, removes the lists it cannot read and fetches them again before
    its first command; sound lists cost nothing."""

    def start(self, lists, *options, dpkg=None):
        d = tempfile.mkdtemp(prefix="zorvi-lists-")
        self.addCleanup(shutil.rmtree, d, True)
        for name, text in lists.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        writes = "".join("printf %%s %s >/var/lib/apt/lists/%s\n" % (shlex.quote(t), n) for n, t in SOUND.items())
        state = state_with({"sources.list": (SOURCES, 0o644)})
        for name, text in (
            ("left.sh", LEFT % state),
            ("fetch.sh", FETCH % (writes, state)),
            ("needs-fetch.sh", NEEDS_FETCH % state),
        ):
            with open(os.path.join(state, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(state, name), 0o755)
        return Service("--apt-lists", d, "--apt-sources", os.path.join(state, "sources.list"), *options, state=state)

    def request(self, s, n):
        c = s.client()
        c.recv()
        c.send("req;%d;upgrade" % n)
        return c.recv_until(lambda t: t.endswith(";completed;;Completed") or t == "nfy;idle;;;", 30)

    def run_upgrade(self, lists, fetch="run={state}/left.sh,run={state}/fetch.sh"):
        s = self.start(lists, "--rule", "apt-get update nth=1," + fetch)
        try:
            got = self.request(s, 5)
            self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
            calls = [(n, a) for n, a, _ in s.stub_calls()]
            self.assertEqual(s.stop(), 0)
            left = os.path.join(s.state, "left")
            with open(left) if os.path.exists(left) else open(os.devnull) as f:
                return calls, sorted(f.read().split()), s.stdout()
        finally:
            s.close()

    def test_lists_cut_short_are_removed_and_fetched_before_the_first_command(self):
        calls, left, out = self.run_upgrade(CUT)
        self.assertEqual(calls, [("apt-get", "update")] + command_calls(commands(MIGRATION)))
        self.assertEqual(left, [OWED])  # every list went, the fetch owed until it succeeds
        self.assertIn(
            "apt cannot read its lists in /var/lib/apt/lists; removing them and fetching them again\n"
            "\n=== apt-get update ===\n",
            out,
        )
        self.assertNotIn("apt-get update failed", out)
        self.assertLess(out.index("=== apt-get update ==="), out.index("=== cp "))

    def test_a_failed_fetch_is_owed_until_one_succeeds(self):
        # The network is not up yet after the power cut: the first fetch fails.
        s = self.start(
            CUT,
            "--rule",
            "apt-get update nth=1,exit=100",
            "--rule",
            "apt-get update run={state}/fetch.sh",
            "--rule",
            "apt-get -qy install* run={state}/needs-fetch.sh",
        )
        try:
            got = self.request(s, 5)
            self.assertEqual(got[-2:], [notification("migration_upgrade", MIGRATION, "prepare"), "nfy;idle;;;"])
            self.assertIn("apt's lists: apt-get update failed; they are fetched again at the next request", s.stdout())
            self.assertEqual([(n, a) for n, a, _ in s.stub_calls()], [("apt-get", "update")])
            wait_until(lambda: len(s.worker_pids("Backend")) == 2, 10, "the next backend")
            got = self.request(s, 6)
            self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
            calls = [(n, a) for n, a, _ in s.stub_calls()]
            self.assertEqual(calls, [("apt-get", "update")] * 2 + command_calls(commands(MIGRATION)))
            self.assertIn("were removed and not fetched since; fetching them again", s.stdout())
            self.assertEqual(s.stop(), 0)
        finally:
            s.close()

    def test_the_lists_are_mended_before_a_reinstall_that_needs_them(self):
        d = tempfile.mkdtemp(prefix="zorvi-dpkg-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "status"), "w") as f:
            f.write(stanza("python3", "install reinstreq half-installed"))
        s = self.start(
            CUT,
            "--dpkg",
            d,
            "--rule",
            "apt-get update run={state}/fetch.sh",
            "--rule",
            "apt-get -qy install --reinstall* run={state}/needs-fetch.sh,mend-dpkg",
        )
        try:
            got = self.request(s, 5)
            self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
            calls = [(n, a) for n, a, _ in s.stub_calls()]
            reinstall = ("apt-get", "-qy install --reinstall python3 " + KEEP)
            self.assertEqual(calls, [("apt-get", "update"), CONFIGURE, reinstall] + command_calls(commands(MIGRATION)))
            self.assertEqual(s.stop(), 0)
        finally:
            s.close()

    def test_sound_lists_are_left_alone(self):
        calls, left, out = self.run_upgrade(SOUND)
        self.assertEqual(calls, command_calls(commands(MIGRATION)))
        self.assertEqual(left, sorted(SOUND))  # as the procedure's own apt_update found them
        self.assertNotIn("apt's lists", out)
        self.assertNotIn("apt cannot read", out)


# Another package manager at work, inside the sandbox: holds the lock file
# named second (dpkg's front-end lock unless told), writes its pid (as the
# sandbox sees it) to STATE/holder and lets go once STATE/release exists.
HOLDER = """import fcntl, os, sys, time
lock = open(sys.argv[2], "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
with open(os.path.join(sys.argv[1], "holder.new"), "w") as f:
    f.write(str(os.getpid()))
os.rename(os.path.join(sys.argv[1], "holder.new"), os.path.join(sys.argv[1], "holder"))
while not os.path.exists(os.path.join(sys.argv[1], "release")):
    time.sleep(0.05)
"""


@unittest.skipIf(EMPTY_ROOT, "the empty root runs the daemon alone, without python to hold the lock")
class BusyDpkg(unittest.TestCase):
    def start(self, *options, lock="/var/lib/dpkg/lock-frontend", owner="dpkg"):
        state = state_with({"holder.py": (HOLDER, 0o644)})
        s = Service(*options, state=state, command="python3 %s/holder.py %s %s & exec $DAEMON" % (state, state, lock))
        try:
            holder = wait_until(lambda: os.path.exists(os.path.join(state, "holder")), 10, "the lock's holder")
            with open(os.path.join(state, "holder")) as f:
                holder = int(f.read())
            c = s.client()
            c.recv()
            c.send("req;5;erase_upgrade")
            self.assertEqual(c.recv(), "rsp;5;true;")
            busy = "%s is busy: pid %d holds %s" % (owner, holder, lock)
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

    def test_apts_own_locks_are_waited_for_too(self):
        # apt-get update fails at once on its lists' lock, a download on the
        # archives' ("Unable to lock directory"): apt's daily timer at work.
        for lock in ("/var/lib/apt/lists/lock", "/var/cache/apt/archives/lock"):
            with self.subTest(lock=lock):
                s, c, _ = self.start(lock=lock, owner="apt")
                try:
                    self.assertEqual(s.stub_calls(), [])
                    s.open_gate("release")
                    got = c.recv_until(lambda t: t.endswith(";completed;;Completed") or t == "nfy;idle;;;", 30)
                    self.assertTrue(got[-1].endswith(";completed;;Completed"), got)
                    self.assertEqual(s.stdout().count("apt is busy"), 1)
                    self.assertEqual(s.stop(), 0)
                finally:
                    s.close()

    def test_a_lock_never_released_fails_the_first_step_at_the_bound(self):
        # 10 minutes, divided by 300: 2 s.
        s, c, holder = self.start("--limit-divisor", "300")
        try:
            got = c.recv_until(lambda t: t == "nfy;idle;;;", 30)
            self.assertEqual(got[-2:], [notification("erase_upgrade", ERASE, "prepare"), "nfy;idle;;;"])
            self.assertRegex(
                s.stdout(),
                r"Step prepare failed: /var/lib/dpkg/lock-frontend still held by pid %d " r"after 2 s\n" % holder,
            )
            self.assertEqual(s.stub_calls(), [])
            self.assertEqual(s.stop(), 0)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
