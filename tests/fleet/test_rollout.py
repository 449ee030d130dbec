"""fleet/rollout.yml against a fleet of 19 test hubs and one address with no route.

No hub has a working python3. hub17 is a model the procedures are not made for;
hub03 is running a procedure the test started (held at apt-get update by a gate).
Some hubs get a failing step once (nth=1), so a re-run succeeds where the first
attempt failed. In the clean rollout hub18's link goes dead mid-procedure and
hub19's procedure outlives its limit.
"""
import os
import subprocess
import sys
import threading
import time
import unittest
from datetime import datetime

sys.dont_write_bytecode = True
import fleet  # noqa: E402
from zorvitest import run  # noqa: E402
from zorvitest.procedures import MIGRATION, step  # noqa: E402

HUBS = 19
UNSUPPORTED = "hub17"
BUSY = "hub03"
FROZEN, OVERDUE = "hub18", "hub19"
GONE = ("hub-gone", "192.0.2.1")  # TEST-NET, and the test's namespace has no route to it
# Canary, then batches of four, then the rest; a batch halts the rollout when
# more than a quarter of its hubs failed.
BATCHES = [1, 4, 4, "100%"]
THRESHOLD = 25
# The inventory's order makes the batches: [hub01], [hub17, hub02, hub03, gone],
# [hub04 .. hub07], [hub08 .. hub16, hub18, hub19].
ORDER = ["hub01", UNSUPPORTED, "hub02", BUSY, GONE[0]] + ["hub%02d" % i for i in range(4, 17)] + [FROZEN, OVERDUE]
LAST_BATCH = ["hub%02d" % i for i in range(8, 17)] + [FROZEN, OVERDUE]
UPGRADABLE = [h for h in ORDER if h not in (UNSUPPORTED, GONE[0])]
# Exit statuses of the rollout (docs/fleet.md).
DONE, HALTED, MISCONFIGURED = 0, 2, 5


def failing(key):
    """The stub call that fails `key`'s step (its command's last call), the key and its text."""
    key, text, _, command = step(MIGRATION, key)
    return command.split("; ")[-1], key, text


FAILS_ONCE = {
    "hub01": failing("apt_update"),
    "hub02": failing("install_mqtt_broker"),
    "hub05": failing("install_zip_gateway"),
    "hub06": failing("install_zip_gateway"),
}
APT_UPDATE = FAILS_ONCE["hub01"][2]


def outcomes(records):
    return {hub: r["outcome"] for hub, r in records.items()}


class Rollout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = fleet.Fleet(HUBS, models={17: "arko-2a1-lx\n"})
        cls.addClassCleanup(cls.fleet.close)
        cls.inventory = cls.fleet.inventory([GONE], order=ORDER)

    def rollout(self, *args, **variables):
        settings = {"zorvi_fleet_batches": BATCHES, "zorvi_fleet_max_fail_percent": THRESHOLD,
                    **variables}
        code, output, records = self.fleet.rollout(self.inventory, *args, **settings)
        return code, output, records

    def assertUntouched(self, names, records):
        for name in names:
            hub = self.fleet.hub(name)
            self.assertNotIn(name, records)
            self.assertEqual(hub.procedures_run(), 0, name)
            self.assertEqual(hub.packages(), sorted(fleet.OLD_STACK), name)

    def test_0_settings_that_cannot_work_stop_the_run(self):
        code, output, records = self.rollout(zorvi_fleet_procedure="erase_upgrade")
        self.assertEqual(code, MISCONFIGURED, output)
        self.assertIn("zorvi_fleet_confirm_erase=true", output)
        self.assertEqual(records, {})
        code, output, records = self.rollout(zorvi_fleet_hosts="nohub*")
        self.assertEqual(code, MISCONFIGURED, output)
        self.assertIn("no host in the inventory matches zorvi_fleet_hosts (nohub*)", output)
        # A client that is not there: the canary says so, and the rollout stops at it.
        code, output, records = self.rollout(zorvi_fleet_ctl=fleet.CTL + "x")
        self.assertEqual(code, MISCONFIGURED, output)
        self.assertEqual(outcomes(records), {"hub01": "misconfigured"}, output)
        self.assertEqual(records["hub01"]["client_exit"], 127)
        self.assertIn(fleet.CTL + "x", records["hub01"]["message"])
        self.assertIn("rollout misconfigured", output)
        self.assertUntouched([h.name for h in self.fleet.hubs], {})

    def test_0_check_reports_and_changes_nothing(self):
        code, output, records = self.rollout("--check", zorvi_fleet_procedure="erase_upgrade",
                                             zorvi_fleet_confirm_erase=True)
        self.assertEqual(code, DONE, output)
        self.assertEqual(records, {})  # nothing written either
        self.assertRegex(output, r"would_upgrade\s+%d\s" % len(UPGRADABLE))
        self.assertRegex(output, r"unsupported\s+1\s+%s" % UNSUPPORTED)
        self.assertUntouched([h.name for h in self.fleet.hubs], records)

    def test_1_halts_at_the_canary_then_at_a_bad_batch_and_a_rerun_finishes(self):
        f = self.fleet
        for name, (call, _, _) in FAILS_ONCE.items():
            f.hub(name).set_rules([call + " exit=100,nth=1"])
        gate = os.path.join(f.dir, "gate")
        f.hub(BUSY).set_rules(["apt-get update gate=" + gate])
        for wait in [f.hub(name).restart_service() for name in list(FAILS_ONCE) + [BUSY]]:
            wait()
        busy = subprocess.Popen([fleet.CTL, "--socket", f.hub(BUSY).socket, "upgrade"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=fleet.die_with_parent)
        try:
            fleet.wait_until(lambda: "apt-get\tupdate" in f.hub(BUSY).calls(), 30,
                             "the busy hub's procedure to reach its gate")
            self._canary_halts()
            self._bad_batch_halts()
            self._rerun_upgrades_only_what_is_left()
            # The procedure the test started is the busy hub's only one; it was left alone.
            self.assertEqual(f.hub(BUSY).procedures_run(), 1)
            with open(gate, "w", encoding="utf-8"):
                pass
            self.assertEqual(busy.wait(60), 0)
        finally:
            if busy.poll() is None:
                busy.kill()
                busy.wait(10)

    def _canary_halts(self):
        code, output, records = self.rollout()
        self.assertEqual(code, HALTED, output)
        self.assertEqual(outcomes(records), {"hub01": "failed"}, output)
        record = records["hub01"]
        self.assertEqual(record["failed_step"], {"key": "apt_update", "text": APT_UPDATE})
        self.assertEqual(record["client_exit"], 1)
        self.assertIn("failed at: %s (apt_update)" % APT_UPDATE, record["message"])
        self.assertUntouched([h for h in ORDER if h not in ("hub01", BUSY, GONE[0])], records)
        self.assertRegex(output, r"failed\s+1\s+hub01")
        self.assertRegex(output, r"not started\s+%d\s" % (len(ORDER) - 1))
        self.assertIn("rollout halted: batch of 1 hubs: 1 failed their upgrade, more than 25 %", output)
        self.assertIn("apt_update (%s): hub01" % APT_UPDATE, output)

    def _bad_batch_halts(self):
        code, output, records = self.rollout()
        self.assertEqual(code, HALTED, output)
        self.assertEqual(outcomes(records), {
            "hub01": "upgraded",
            UNSUPPORTED: "unsupported", "hub02": "failed", BUSY: "busy", GONE[0]: "unreachable",
            "hub04": "upgraded", "hub05": "failed", "hub06": "failed", "hub07": "upgraded",
        }, output)
        for name in ("hub02", "hub05", "hub06"):
            _, key, text = FAILS_ONCE[name]
            self.assertEqual(records[name]["failed_step"], {"key": key, "text": text}, name)
        self.assertIn("arko-2a1-lx is not supported", records[UNSUPPORTED]["message"])
        self.assertIn("Network is unreachable", records[GONE[0]]["message"])
        self.assertIn("upgrade at", records[BUSY]["message"])
        self.assertIn("(apt_update)", records[BUSY]["message"])
        # Transient outcomes are tried again once (the test's zorvi_fleet_retries).
        self.assertEqual((records[GONE[0]]["attempts"], records[BUSY]["attempts"]), (2, 2))
        self.assertEqual(records["hub02"]["attempts"], 1)
        # One failure in four (hub02 beside three hubs that are no failed upgrades)
        # is not over the threshold; two in four is, and the last batch never starts.
        self.assertUntouched(LAST_BATCH, records)
        self.assertEqual(self.fleet.hub(UNSUPPORTED).procedures_run(), 0)
        upgraded = records["hub04"]
        self.assertIsNone(upgraded["failed_step"])
        # The procedure's own time is null when the hub restarted before its
        # client's end was seen; known, it lies within the hub's whole turn.
        self.assertGreater(upgraded["seconds"]["total"], upgraded["seconds"]["procedure"] or 0)
        self.assertIsNotNone(upgraded["times"]["returned"])
        self.assertRegex(output, r"failed\s+3\s+hub02, hub05, hub06")
        self.assertRegex(output, r"2\s+install_zip_gateway \(Installing Z/IP gateway\): hub05, hub06")

    def _rerun_upgrades_only_what_is_left(self):
        per_minute = 6
        code, output, records = self.rollout(zorvi_fleet_starts_per_minute=per_minute)
        self.assertEqual(code, DONE, output)
        self.assertIn("rollout done", output)
        left = ["hub02", "hub05", "hub06"] + LAST_BATCH
        expected = {name: "upgraded" for name in left}
        expected.update({name: "already_upgraded" for name in ("hub01", "hub04", "hub07")})
        expected.update({UNSUPPORTED: "unsupported", BUSY: "busy", GONE[0]: "unreachable"})
        self.assertEqual(outcomes(records), expected, output)
        # No minute saw more procedures start than allowed; the last batch had to wait.
        starts = sorted(datetime.fromisoformat(r["times"]["procedure_started"].replace("Z", "+00:00")).timestamp()
                        for r in records.values() if r["started"])
        self.assertEqual(len(starts), len(left))
        for i, at in enumerate(starts):
            self.assertLessEqual(len([t for t in starts[i:] if t - at < 59.5]), per_minute, starts)
        self.assertGreater(max(r["start_wait"] or 0 for r in records.values()), 1)
        for name in UPGRADABLE:
            hub = self.fleet.hub(name)
            if hub.name == BUSY:
                continue
            # One restart each: no hub was upgraded twice.
            self.assertEqual(hub.reboots(), 1, hub.name)
            self.assertIn("zlinker", hub.packages())
            self.assertTrue(hub.service_idle(), hub.name)
        self.assertRegex(output, r"upgraded\s+%d\s" % len(left))
        self.assertRegex(output, r"already_upgraded\s+3\s")

    def test_2_rollout_of_the_whole_fleet_through_a_frozen_link_and_an_overdue_hub(self):
        # ZORVI_FLEET_FORKS=5,16 rolls out once per number of parallel connections
        # (docs/fleet.md); without it, once with the engine's default.
        for forks in os.environ.get("ZORVI_FLEET_FORKS", "").split(",") if \
                os.environ.get("ZORVI_FLEET_FORKS") else [None]:
            with self.subTest(forks=forks):
                self._whole_fleet(forks)

    def _whole_fleet(self, forks):
        f = self.fleet
        gates = {name: os.path.join(f.dir, "gate-" + name) for name in (FROZEN, OVERDUE)}
        for hub in f.hubs:
            hub.set_rules(["apt-get update gate=" + gates[hub.name]] if hub.name in gates else [])
            hub.reset_packages()
        for gate in gates.values():
            if os.path.exists(gate):
                os.unlink(gate)
        for wait in [hub.restart_service() for hub in f.hubs]:
            wait()
        reboots = {hub.name: hub.reboots() for hub in f.hubs}
        cost = {hub.name: hub.session_cost() for hub in f.hubs}
        # hub18's procedure waits at its gate while the hub's link is dead for
        # longer than the keep-alives allow; hub19's waits past its limit.
        frozen = f.hub(FROZEN)
        updates = frozen.calls().count("apt-get\tupdate")  # those of earlier rollouts

        def freeze():
            try:
                fleet.wait_until(lambda: frozen.calls().count("apt-get\tupdate") > updates, 300,
                                 "hub18's procedure", interval=0.5)
                frozen.freeze(30)
            finally:
                with open(gates[FROZEN], "w", encoding="utf-8"):
                    pass
        freezer = threading.Thread(target=freeze, daemon=True)
        freezer.start()
        inventory = f.inventory([GONE], order=ORDER, name="limits.ini",
                                host_vars={OVERDUE: "zorvi_fleet_procedure_timeout=15"})
        extra = ("--forks", forks) if forks else ()
        started = time.monotonic()
        # The playbook's own batches: 1, 1, 5, 13; one overdue hub of 13 is within 10 %.
        code, output, records = f.rollout(inventory, *extra, zorvi_fleet_max_fail_percent=10)
        took = time.monotonic() - started
        freezer.join(60)
        after = {hub.name: hub.session_cost() for hub in f.hubs}
        with open(gates[OVERDUE], "w", encoding="utf-8"):
            pass  # let it finish, outside the rollout
        self.assertEqual(code, DONE, output)
        expected = {name: "upgraded" for name in UPGRADABLE}
        expected.update({UNSUPPORTED: "unsupported", GONE[0]: "unreachable", OVERDUE: "timed_out"})
        self.assertEqual(outcomes(records), expected, output)
        for name in UPGRADABLE:
            if name != OVERDUE:
                self.assertEqual(f.hub(name).reboots(), reboots[name] + 1, name)
        self.assertGreaterEqual(records[FROZEN]["lost_connections"], 1)
        self.assertEqual(records[FROZEN]["attempts"], 1)
        overdue = records[OVERDUE]
        self.assertEqual((overdue["phase"], overdue["started"]), ("procedure", True))
        self.assertIn("did not end within 15 s", overdue["message"])
        self.assertIn("started, outcome unknown: %s (procedure)" % OVERDUE, output)
        upgraded = [r for r in records.values() if r["outcome"] == "upgraded"]
        for r in upgraded:
            self.assertLessEqual(r["seconds"]["procedure"] or 0, r["seconds"]["total"], r["hub"])
        # What a turn cost each hub: the processes its sessions started, and their CPU.
        spent = {name: (after[name][0] - cost[name][0] - 1, after[name][1] - cost[name][1])
                 for name in after}
        for r in upgraded:
            self.assertLess(spent[r["hub"]][1], 1.0, r["hub"])
        total = sum(r["seconds"]["total"] for r in upgraded) / len(upgraded)
        seen = [r["seconds"]["procedure"] for r in upgraded if r["seconds"]["procedure"] is not None]
        procedure = "%.1f s (%d of %d hubs seen ending)" % (sum(seen) / len(seen), len(seen), len(upgraded)) \
            if seen else "not seen ending on any hub"
        plain = [spent[r["hub"]] for r in upgraded if r["hub"] != FROZEN]
        print("\nrollout of %d hubs, forks %s: %.1f s; per hub %.1f s, of it the procedure %s; "
              "a turn started %.1f processes (%d to %d) and took %.2f s of CPU on a hub"
              % (len(upgraded), forks or "default", took, total, procedure,
                 sum(p for p, _ in plain) / len(plain), min(p for p, _ in plain), max(p for p, _ in plain),
                 sum(c for _, c in plain) / len(plain)), file=sys.stderr)

if __name__ == "__main__":
    run.require_root("the fleet (namespaces, mounts)")
    code = fleet.enter_own_network([os.path.abspath(__file__)] + sys.argv[1:])
    if code is not None:
        sys.exit(code)
    unittest.main(verbosity=2)
