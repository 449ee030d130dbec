"""fleet/rollout.yml against a fleet of 19 test hubs and one address with no route.

No hub has a working python3. hub17 is a model the procedures are not made for;
hub03 is running a procedure the test started (held at apt-get update by a gate).
Some hubs get a failing step once (nth=1), so a re-run succeeds where the first
attempt failed. In the clean rollout hub18's link goes dead mid-procedure,
hub19's procedure outlives its limit and hub16 loses its power mid-procedure.
"""
import glob
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest
from datetime import datetime

sys.dont_write_bytecode = True
import fleet  # noqa: E402
from zorvitest import run  # noqa: E402
from zorvitest.wait import wait_until  # noqa: E402
from zorvitest.procedures import MIGRATION, step  # noqa: E402

HUBS = 19
UNSUPPORTED = "hub17"
BUSY = "hub03"
FROZEN, OVERDUE = "hub18", "hub19"
GONE = ("hub-gone", "192.0.2.1")  # TEST-NET, and the test's namespace has no route to it
CUT, ERASE = "hub16", "hub14"
# Canary, then batches of four and eight, then the rest; a batch halts the
# rollout once more than a quarter of its hubs whose procedure ended (at least
# four of them, or all it started) failed their upgrade.
BATCHES = [1, 4, 8, "100%"]
THRESHOLD, LEAST = 25, 4
# The inventory's order makes the batches: [hub01], [hub17, hub02, hub03, gone],
# [hub04 .. hub11], [hub12 .. hub16, hub18, hub19].
ORDER = ["hub01", UNSUPPORTED, "hub02", BUSY, GONE[0]] + ["hub%02d" % i for i in range(4, 17)] + [FROZEN, OVERDUE]
THIRD_BATCH = ["hub%02d" % i for i in range(4, 12)]
LAST_BATCH = ["hub%02d" % i for i in range(12, 17)] + [FROZEN, OVERDUE]
UPGRADABLE = [h for h in ORDER if h not in (UNSUPPORTED, GONE[0])]
# Exit statuses of the rollout (docs/fleet.md); INTERRUPTED is the engine's own.
DONE, FAILED_HUBS, NOTHING, MISCONFIGURED, INTERRUPTED = 0, 2, 3, 5, 99
HALTED = FAILED_HUBS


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


def recap(output, hub):
    """The hub's counts in the engine's PLAY RECAP."""
    line = re.search(r"^%s\s+: (.*)$" % re.escape(hub), output, re.M)
    return dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", line.group(1))) if line else {}


class Rollout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = fleet.Fleet(HUBS, models={17: "arko-2a1-lx\n"})
        cls.addClassCleanup(cls.fleet.close)
        cls.inventory = cls.fleet.inventory([GONE], order=ORDER)

    def rollout(self, *args, inventory=None, interrupt=None, **variables):
        settings = {
            "zorvi_fleet_batches": BATCHES,
            "zorvi_fleet_max_fail_percent": THRESHOLD,
            "zorvi_fleet_min_ended": LEAST,
            **variables,
        }
        return self.fleet.rollout(inventory or self.inventory, *args, interrupt=interrupt, **settings)

    def assertUntouched(self, names, records):
        for name in names:
            hub = self.fleet.hub(name)
            self.assertNotIn(name, records)
            self.assertEqual(hub.procedures_run(), 0, name)
            self.assertEqual(hub.packages(), sorted(fleet.OLD_STACK), name)

    def test_0_settings_that_cannot_work_stop_the_run(self):
        # An erase nobody confirmed, asked for on the command line, for the
        # whole inventory, and a misspelt procedure: each refused at the canary,
        # where its procedure would start, and nothing started anywhere.
        f = self.fleet
        group = f.inventory([GONE], order=ORDER, name="erase.ini", group_vars="zorvi_fleet_procedure=erase_upgrade\n")
        misspelt = f.inventory(
            [GONE], order=ORDER, name="misspelt.ini", host_vars={"hub01": "zorvi_fleet_procedure=erase-upgrade"}
        )
        for inventory, variables, says in (
            (None, {"zorvi_fleet_procedure": "erase_upgrade"}, "confirm_erase=true"),
            (group, {}, "zorvi_fleet_confirm_erase=true"),
            (misspelt, {}, "only upgrade (migration) or erase_upgrade"),
        ):
            code, output, records = self.rollout(inventory=inventory, **variables)
            self.assertEqual(code, MISCONFIGURED, output)
            self.assertEqual(outcomes(records), {"hub01": "misconfigured"}, output)
            self.assertIn(says, records["hub01"]["message"])
            self.assertEqual(recap(output, "hub01")["failed"], 1, output)
            self.assertIn("rollout misconfigured: no hub could be upgraded as configured", output)
        code, output, records = self.rollout(zorvi_fleet_hosts="nohub*")
        self.assertEqual(code, MISCONFIGURED, output)
        self.assertIn("rollout misconfigured: no hub matches the host pattern", output)
        # A client that is not there: the canary says so, and the rollout stops at it.
        code, output, records = self.rollout(zorvi_fleet_ctl=fleet.CTL + "x")
        self.assertEqual(code, MISCONFIGURED, output)
        self.assertEqual(outcomes(records), {"hub01": "misconfigured"}, output)
        self.assertEqual(records["hub01"]["client_exit"], 127)
        self.assertIn(fleet.CTL + "x", records["hub01"]["message"])
        self.assertIn("rollout misconfigured", output)
        # A run that reaches no hub it could upgrade says so in its status.
        code, output, records = self.rollout("--limit", "%s,%s" % (UNSUPPORTED, GONE[0]))
        self.assertEqual(code, NOTHING, output)
        self.assertEqual(outcomes(records), {UNSUPPORTED: "unsupported", GONE[0]: "unreachable"}, output)
        self.assertEqual((recap(output, UNSUPPORTED)["skipped"], recap(output, GONE[0])["unreachable"]), (1, 1))
        self.assertIn("rollout upgraded nothing: 1 unreachable, 1 unsupported", output)
        self.assertUntouched([h.name for h in self.fleet.hubs], {})

    def test_0_check_reports_and_changes_nothing(self):
        code, output, records = self.rollout(
            "--check", zorvi_fleet_procedure="erase_upgrade", zorvi_fleet_confirm_erase=True
        )
        self.assertEqual(code, DONE, output)
        self.assertEqual(records, {})  # nothing written either
        self.assertEqual(glob.glob("/tmp/zorvi-fleet-check.*/hub01.json"), [])
        self.assertRegex(output, r"would_upgrade\s+%d\s" % len(UPGRADABLE))
        self.assertRegex(output, r"unsupported\s+1\s+%s" % UNSUPPORTED)
        self.assertUntouched([h.name for h in self.fleet.hubs], records)

    def test_1_halts_at_the_canary_then_at_bad_batches_and_a_rerun_finishes(self):
        f = self.fleet
        for name, (call, _, _) in FAILS_ONCE.items():
            f.hub(name).set_rules([call + " exit=100,nth=1"])
        gate = os.path.join(f.dir, "gate")
        f.hub(BUSY).set_rules(["apt-get update gate=" + gate])
        for wait in [f.hub(name).restart_service() for name in list(FAILS_ONCE) + [BUSY]]:
            wait()
        busy = subprocess.Popen(
            [fleet.CTL, "--socket", f.hub(BUSY).socket, "upgrade"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=fleet.die_with_parent,
        )
        try:
            fleet.wait_until(
                lambda: "apt-get\tupdate" in f.hub(BUSY).calls(), 30, "the busy hub's procedure to reach its gate"
            )
            self._canary_halts()
            self._hubs_not_started_do_not_dilute_a_batch()
            self._threshold_crossed_mid_batch_starts_no_more()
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
        # The engine's own output shows the failure, as AWX and junit read it.
        self.assertEqual(recap(output, "hub01")["failed"], 1, output)
        self.assertRegex(output, r"fatal: \[hub01\]: FAILED! => .*failed at: %s" % re.escape(APT_UPDATE))
        self.assertRegex(output, r"failed\s+1\s+hub01")
        self.assertRegex(output, r"not started\s+%d\s" % (len(ORDER) - 1))
        self.assertIn(
            "rollout halted: batch of 1 hubs: 1 of the 1 whose procedure ended failed their upgrade, " "more than 25 %",
            output,
        )
        self.assertIn("apt_update (%s): hub01" % APT_UPDATE, output)

    def _hubs_not_started_do_not_dilute_a_batch(self):
        # hub02 is the only hub of its batch whose procedure starts: its failure
        # is all of the batch's upgrades, whatever the three others are.
        code, output, records = self.rollout()
        self.assertEqual(code, HALTED, output)
        self.assertEqual(
            outcomes(records),
            {"hub01": "upgraded", UNSUPPORTED: "unsupported", "hub02": "failed", BUSY: "busy", GONE[0]: "unreachable"},
            output,
        )
        self.assertIn("rollout halted: batch of 4 hubs: 1 of the 1 whose procedure ended failed", output)
        _, key, text = FAILS_ONCE["hub02"]
        self.assertEqual(records["hub02"]["failed_step"], {"key": key, "text": text})
        self.assertIn("arko-2a1-lx is not supported", records[UNSUPPORTED]["message"])
        self.assertIn("Network is unreachable", records[GONE[0]]["message"])
        self.assertIn("upgrade at", records[BUSY]["message"])
        self.assertIn("(apt_update)", records[BUSY]["message"])
        # Transient outcomes are tried again once (the test's zorvi_fleet_retries).
        self.assertEqual((records[GONE[0]]["attempts"], records[BUSY]["attempts"]), (2, 2))
        self.assertEqual(records["hub02"]["attempts"], 1)
        self.assertEqual(
            [
                recap(output, h).get(k)
                for h, k in (("hub02", "failed"), (GONE[0], "unreachable"), (UNSUPPORTED, "skipped"), (BUSY, "skipped"))
            ],
            [1, 1, 1, 1],
            output,
        )
        self.assertUntouched(THIRD_BATCH + LAST_BATCH, records)
        upgraded = records["hub01"]
        self.assertIsNone(upgraded["failed_step"])
        # The procedure's own time is null when the hub restarted before its
        # client's end was seen; known, it lies within the hub's whole turn.
        self.assertGreater(upgraded["seconds"]["total"], upgraded["seconds"]["procedure"] or 0)
        self.assertIsNotNone(upgraded["times"]["returned"])

    def _threshold_crossed_mid_batch_starts_no_more(self):
        # Six starts a minute: hub02, then five of the third batch start and its
        # last three wait; two of the five fail, more than a quarter of four, so
        # those three never start while the others are followed to their end.
        code, output, records = self.rollout(zorvi_fleet_starts_per_minute=6)
        self.assertEqual(code, HALTED, output)
        waiting = THIRD_BATCH[5:]
        self.assertEqual(
            outcomes(records),
            {
                "hub01": "already_upgraded",
                UNSUPPORTED: "unsupported",
                "hub02": "upgraded",
                BUSY: "busy",
                GONE[0]: "unreachable",
                "hub04": "upgraded",
                "hub05": "failed",
                "hub06": "failed",
                "hub07": "upgraded",
                "hub08": "upgraded",
            },
            output,
        )
        self.assertRegex(output, r"rollout halted: batch of 8 hubs: 2 of the [234] whose procedure ended failed")
        for name in waiting:
            self.assertIn("%s: not started (batch of 8 hubs" % name, output)
            self.assertEqual(recap(output, name)["skipped"], 1, output)
        self.assertUntouched(waiting + LAST_BATCH, records)
        for name in ("hub05", "hub06"):
            _, key, text = FAILS_ONCE[name]
            self.assertEqual(records[name]["failed_step"], {"key": key, "text": text}, name)
        self.assertRegex(output, r"2\s+install_zip_gateway \(Installing Z/IP gateway\): hub05, hub06")

    def _rerun_upgrades_only_what_is_left(self):
        per_minute = 8
        code, output, records = self.rollout(zorvi_fleet_starts_per_minute=per_minute)
        self.assertEqual(code, DONE, output)
        self.assertIn("rollout done", output)
        left = ["hub05", "hub06"] + THIRD_BATCH[5:] + LAST_BATCH
        expected = {name: "upgraded" for name in left}
        expected.update({name: "already_upgraded" for name in ("hub01", "hub02", "hub04", "hub07", "hub08")})
        expected.update({UNSUPPORTED: "unsupported", BUSY: "busy", GONE[0]: "unreachable"})
        self.assertEqual(outcomes(records), expected, output)
        # No minute saw more procedures start than allowed; the last batch had to wait.
        starts = sorted(
            datetime.fromisoformat(r["times"]["procedure_started"].replace("Z", "+00:00")).timestamp()
            for r in records.values()
            if r["started"]
        )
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
        self.assertRegex(output, r"already_upgraded\s+5\s")

    def test_2_rollout_of_the_whole_fleet_through_a_frozen_link_an_overdue_hub_and_a_power_cut(self):
        # ZORVI_FLEET_FORKS=5,16 rolls out once per number of parallel connections
        # (docs/fleet.md); without it, once with the engine's default.
        for forks in (
            os.environ.get("ZORVI_FLEET_FORKS", "").split(",") if os.environ.get("ZORVI_FLEET_FORKS") else [None]
        ):
            with self.subTest(forks=forks):
                self._whole_fleet(forks)

    def _whole_fleet(self, forks):
        f = self.fleet
        gates = {name: os.path.join(f.dir, "gate-" + name) for name in (FROZEN, OVERDUE, CUT)}
        for hub in f.hubs:
            hub.set_rules(["apt-get update gate=" + gates[hub.name]] if hub.name in gates else [])
            hub.reset_packages()
        for gate in gates.values():
            if os.path.exists(gate):
                os.unlink(gate)
        for wait in [hub.restart_service() for hub in f.hubs]:
            wait()
        reboots = {hub.name: hub.reboots() for hub in f.hubs}
        procedures = {hub.name: hub.procedures_run() for hub in f.hubs}
        cost = {hub.name: hub.session_cost() for hub in f.hubs}
        # hub18's procedure waits at its gate while the hub's link is dead for
        # longer than the keep-alives allow; hub19's waits past its limit; hub16
        # loses its power while its procedure waits.
        updates = {name: f.hub(name).calls().count("apt-get\tupdate") for name in gates}  # of earlier rollouts

        def at_gate(name):
            fleet.wait_until(
                lambda: f.hub(name).calls().count("apt-get\tupdate") > updates[name],
                300,
                name + "'s procedure",
                interval=0.5,
            )

        def freeze():
            try:
                at_gate(FROZEN)
                f.hub(FROZEN).freeze(30)
            finally:
                with open(gates[FROZEN], "w", encoding="utf-8"):
                    pass

        def cut():
            try:
                at_gate(CUT)
                f.hub(CUT).power_cut()()
            finally:
                with open(gates[CUT], "w", encoding="utf-8"):
                    pass

        threads = [threading.Thread(target=t, daemon=True) for t in (freeze, cut)]
        for thread in threads:
            thread.start()
        # An erase set for one hub in the inventory, without its confirmation.
        inventory = f.inventory(
            [GONE],
            order=ORDER,
            name="limits.ini",
            host_vars={OVERDUE: "zorvi_fleet_procedure_timeout=15", ERASE: "zorvi_fleet_procedure=erase_upgrade"},
        )
        extra = ("--forks", forks) if forks else ()
        started = time.monotonic()
        # The playbook's own batches: 1, 1, 5, 13; one overdue hub of 13 is within 10 %.
        code, output, records = f.rollout(inventory, *extra, zorvi_fleet_max_fail_percent=10)
        took = time.monotonic() - started
        for thread in threads:
            thread.join(60)
        after = {hub.name: hub.session_cost() for hub in f.hubs}
        with open(gates[OVERDUE], "w", encoding="utf-8"):
            pass  # let it finish, outside the rollout
        self.assertEqual(code, FAILED_HUBS, output)
        self.assertIn("rollout done with failed hubs: 2, within the threshold: %s, %s" % (ERASE, OVERDUE), output)
        expected = {name: "upgraded" for name in UPGRADABLE}
        expected.update(
            {UNSUPPORTED: "unsupported", GONE[0]: "unreachable", OVERDUE: "timed_out", ERASE: "misconfigured"}
        )
        self.assertEqual(outcomes(records), expected, output)
        self.assertEqual(
            [recap(output, h).get(k) for h, k in ((OVERDUE, "failed"), (ERASE, "failed"), (GONE[0], "unreachable"))],
            [1, 1, 1],
            output,
        )
        self.assertIn("zorvi_fleet_confirm_erase=true", records[ERASE]["message"])
        self.assertEqual(f.hub(ERASE).procedures_run(), procedures[ERASE])
        for name in UPGRADABLE:
            if name not in (OVERDUE, ERASE):
                self.assertEqual(f.hub(name).reboots(), reboots[name] + 1, name)
        # The cut procedure was asked for again, once, and got through.
        self.assertEqual(records[CUT]["cut_at"], ["apt_update"])
        self.assertEqual(f.hub(CUT).procedures_run(), procedures[CUT] + 2)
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
        spent = {name: (after[name][0] - cost[name][0] - 1, after[name][1] - cost[name][1]) for name in after}
        for r in upgraded:
            if r["hub"] != CUT:  # its SSH server started again
                self.assertLess(spent[r["hub"]][1], 1.0, r["hub"])
        total = sum(r["seconds"]["total"] for r in upgraded) / len(upgraded)
        seen = [r["seconds"]["procedure"] for r in upgraded if r["seconds"]["procedure"] is not None]
        procedure = (
            "%.1f s (%d of %d hubs seen ending)" % (sum(seen) / len(seen), len(seen), len(upgraded))
            if seen
            else "not seen ending on any hub"
        )
        plain = [spent[r["hub"]] for r in upgraded if r["hub"] not in (FROZEN, CUT)]
        print(
            "\nrollout of %d hubs, forks %s: %.1f s; per hub %.1f s, of it the procedure %s; "
            "a turn started %.1f processes (%d to %d) and took %.2f s of CPU on a hub"
            % (
                len(upgraded),
                forks or "default",
                took,
                total,
                procedure,
                sum(p for p, _ in plain) / len(plain),
                min(p for p, _ in plain),
                max(p for p, _ in plain),
                sum(c for _, c in plain) / len(plain),
            ),
            file=sys.stderr,
        )
        # The fleet is on the new stack at version 2.0: a pinned version decides.
        pins = f.inventory(
            [GONE],
            order=ORDER,
            name="pins.ini",
            host_vars={
                "hub01": """zorvi_fleet_versions='{"verdanta": "2.0"}'""",
                "hub02": """zorvi_fleet_versions='{"verdanta": "2.0.1"}'""",
            },
        )
        code, output, _ = f.rollout(pins, "--check", "--limit", "hub01,hub02")
        self.assertEqual(code, DONE, output)
        self.assertIn("hub01: already_upgraded", output)
        self.assertIn("hub02: would_upgrade: lacks verdanta (below 2.0.1)", output)

    def test_3_interrupted_and_stopped_then_followed_by_the_next_run(self):
        # Limited to three hubs, at most two starts a minute: two procedures
        # start and wait at their gates, the third hub waits for a start. The
        # operator asks the run to start no more, then interrupts it; the next
        # run follows the two procedures to their end and upgrades the third.
        f = self.fleet
        names = ["hub05", "hub06", "hub07"]
        gates = {name: os.path.join(f.dir, "gate3-" + name) for name in names}
        for name in names:
            f.hub(name).set_rules(["apt-get update gate=" + gates[name]])
            f.hub(name).reset_packages()
        for wait in [f.hub(name).restart_service() for name in names]:
            wait()
        before = {name: (f.hub(name).procedures_run(), f.hub(name).reboots()) for name in names}
        updates = {name: f.hub(name).calls().count("apt-get\tupdate") for name in names}
        others = {hub.name: hub.procedures_run() for hub in f.hubs if hub.name not in names}
        limit = ("--limit", ",".join(names))
        log = os.path.join(f.dir, "ansible-%d.log" % (f.runs + 1))

        def in_flight():  # hub19's, of unknown outcome since the whole fleet's rollout, is not this test's
            return sorted(n[:-5] for n in os.listdir(os.path.join(f.dir, "records", "in-flight")) if n[:-5] in names)

        def stop_then_interrupt():
            if sum(f.hub(name).calls().count("apt-get\tupdate") > updates[name] for name in names) < 2:
                return False
            stop = os.path.join(max(glob.glob(os.path.join(f.dir, "records", "2*"))), "stop")
            if not os.path.exists(stop):
                open(stop, "w").close()
            return ": not started (%s asked to start no more hubs)" % stop in fleet.open_text(log)

        code, output, records = self.rollout(
            *limit, zorvi_fleet_batches=["100%"], zorvi_fleet_starts_per_minute=2, interrupt=stop_then_interrupt
        )
        self.assertNotEqual(code, DONE, output)
        # Each started procedure has its record from its start, and nobody saw it end.
        held = sorted(records)
        self.assertEqual(outcomes(records), {name: "started" for name in held}, output)
        self.assertEqual(len(held), 2, output)
        self.assertEqual(in_flight(), held)
        waited = next(name for name in names if name not in held)
        self.assertEqual(f.hub(waited).procedures_run(), before[waited][0])
        interrupted = records[held[0]]["run"]
        # The next run finds the two hubs restarting after their procedures: down, not unavailable.
        restarts = {name: f.hub(name).log("reboots").count("reboot") for name in held}
        for name in held:
            f.hub(name).slow_boot(8)
        try:
            for gate in gates.values():
                open(gate, "w").close()
            for name in held:
                wait_until(
                    lambda: f.hub(name).log("reboots").count("reboot") > restarts[name], 30, name + " restarting"
                )
            code, output, records = self.rollout(*limit, zorvi_fleet_batches=["100%"])
        finally:
            for name in held:
                f.hub(name).slow_boot(None)
        self.assertEqual(code, DONE, output)
        self.assertEqual(outcomes(records), {name: "upgraded" for name in names}, output)
        for name in held:
            self.assertEqual(records[name]["adopted_from"], interrupted)
            with open(os.path.join(f.dir, "records", interrupted, name + ".json"), encoding="utf-8") as earlier:
                self.assertEqual(json.load(earlier)["outcome"], "upgraded")
        self.assertNotIn("adopted_from", records[waited])
        for name in names:  # one procedure and one restart each, nothing anywhere else
            self.assertEqual(
                (f.hub(name).procedures_run(), f.hub(name).reboots()), (before[name][0] + 1, before[name][1] + 1), name
            )
        self.assertEqual({hub.name: hub.procedures_run() for hub in f.hubs if hub.name not in names}, others)
        self.assertEqual(in_flight(), [])


if __name__ == "__main__":
    run.require_root("the fleet (namespaces, mounts)")
    code = fleet.enter_own_network([os.path.abspath(__file__)] + sys.argv[1:])
    if code is not None:
        sys.exit(code)
    unittest.main(verbosity=2)
