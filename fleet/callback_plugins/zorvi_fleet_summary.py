# The rollout's summary, printed when the playbook ends, halted or not.
import shutil
import sys

from ansible import context
from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: zorvi_fleet_summary
    type: aggregate
    short_description: summary of a hub rollout
    description:
      - Collects the hubs' records of fleet/rollout.yml (the zorvi_fleet_record of
        each hub's report) and prints, at the end of the run, the hubs per outcome
        and per failed step, the slowest hubs, the hubs whose procedure never
        started and those whose outcome is unknown, where the JSON records are,
        and the verdict; it ends the run with the verdict's exit status.
"""

# The outcomes in the order they are reported.
OUTCOMES = (
    "upgraded",
    "already_upgraded",
    "would_upgrade",
    "failed",
    "timed_out",
    "busy",
    "unsupported",
    "unreachable",
    "unavailable",
    "misconfigured",
)
SLOWEST = 5
# The run's exit status per verdict.
EXIT = {
    "done": 0,
    "broke off": 1,
    "halted": 2,
    "done with failed hubs": 2,
    "upgraded nothing": 3,
    "misconfigured": 5,
    "stopped": 99,  # as the engine's own for an interrupted run
}


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "zorvi_fleet_summary"
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self):
        super().__init__()
        self.records = {}
        self.failed = []  # hubs the engine shows as failed
        self.hubs = []
        self.run_dir = None
        self.halt = self.stopped = self.refused = self.broken = ""
        self.no_hubs = False

    def v2_playbook_on_no_hosts_matched(self):
        self.no_hubs = True

    def v2_runner_on_ok(self, result):
        self._take(result)

    def v2_runner_on_skipped(self, result):
        self._take(result)

    def v2_runner_on_unreachable(self, result):
        self._take(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if self._take(result):
            self.failed.append(result._host.get_name())
        elif not ignore_errors:
            why = result._result.get("msg") or "a task failed"
            if self.run_dir:
                self.broken = self.broken or why
            else:  # the checks before any hub is touched
                self.refused = why

    def _take(self, result):
        """Keeps what the rollout's tasks report; True for a hub's record."""
        r = result._result
        if r.get("zorvi_fleet_hubs") is not None:
            self.hubs = r["zorvi_fleet_hubs"]
            self.run_dir = (r.get("ansible_facts") or {}).get("zorvi_fleet_run_dir")
            if self.run_dir and not context.CLIARGS.get("check"):
                self._display.display(
                    "records: %s; to start no more hubs: touch %s/stop" % (self.run_dir, self.run_dir)
                )
        self.halt = self.halt or r.get("zorvi_fleet_halt") or ""
        self.stopped = self.stopped or r.get("zorvi_fleet_stopped") or ""
        record = r.get("zorvi_fleet_record")
        if isinstance(record, dict) and "hub" in record:
            self.records[record["hub"]] = record
            return True
        return False

    def v2_playbook_on_stats(self, stats):
        if self.run_dir is None and not self.records and not self.refused and not self.no_hubs:
            return  # not a rollout
        out = self._display.display
        out("")
        out("ROLLOUT SUMMARY " + "*" * 63)
        by_outcome = {}
        for record in self.records.values():
            by_outcome.setdefault(record.get("outcome") or "unknown", []).append(record["hub"])
        for outcome in list(OUTCOMES) + sorted(set(by_outcome) - set(OUTCOMES)):
            hubs = sorted(by_outcome.get(outcome, []))
            if hubs:
                out("%-17s %4d  %s" % (outcome, len(hubs), _names(hubs)))
        not_started = [h for h in self.hubs if h not in self.records]
        if not_started:
            out("%-17s %4d  %s" % ("not started", len(not_started), _names(not_started)))
        unknown = sorted(
            "%s (%s)" % (r["hub"], r.get("phase"))
            for r in self.records.values()
            if r.get("outcome") == "timed_out" and r.get("started")
        )
        if unknown:
            out("started, outcome unknown: " + _names(unknown))
        steps = {}
        for record in self.records.values():
            if record.get("outcome") == "failed":
                step = record.get("failed_step") or {}
                label = "%s (%s)" % (step.get("key") or "-", step.get("text") or "-")
                steps.setdefault(label, []).append(record["hub"])
        if steps:
            out("failed upgrades per step:")
            for label, hubs in sorted(steps.items(), key=lambda item: (-len(item[1]), item[0])):
                out("  %4d  %s: %s" % (len(hubs), label, _names(sorted(hubs))))
        timed = [r for r in self.records.values() if (r.get("seconds") or {}).get("procedure")]
        timed.sort(key=lambda r: -float(r["seconds"]["total"]))
        if timed:
            out("slowest hubs (whole turn / the procedure itself):")
            for record in timed[:SLOWEST]:
                out(
                    "  %-20s %8.1f s / %6.1f s  %s"
                    % (
                        record["hub"],
                        float(record["seconds"]["total"]),
                        float(record["seconds"]["procedure"]),
                        record.get("outcome"),
                    )
                )
        if context.CLIARGS.get("check"):
            if self.run_dir and "zorvi-fleet-check." in self.run_dir:
                shutil.rmtree(self.run_dir, ignore_errors=True)  # what --check looked at is kept nowhere
        elif self.run_dir:
            out("records: %s/<hub>.json" % self.run_dir)
        verdict, why = self._verdict()
        out("rollout %s%s" % (verdict, ": " + why if why else ""))
        # The engine's own status would count hubs, not the rollout; its cleanup has run.
        sys.exit(EXIT[verdict])

    def _verdict(self):
        if self.refused:
            return "misconfigured", self.refused
        if self.no_hubs:
            return "misconfigured", "no hub matches the host pattern (and --limit)"
        if self.broken:
            return "broke off", self.broken
        records = self.records.values()
        outcomes = {r.get("outcome") for r in records}
        if "misconfigured" in outcomes and not outcomes & {"upgraded", "failed", "timed_out", "would_upgrade"}:
            first = next(r for r in records if r.get("outcome") == "misconfigured")
            return "misconfigured", "no hub could be upgraded as configured (%s: %s)" % (
                first["hub"],
                first.get("message"),
            )
        if self.stopped:
            return "stopped", self.stopped
        if not any(r.get("started") for r in records) and not outcomes & {"already_upgraded", "would_upgrade"}:
            counts = {}
            for record in records:
                counts[record.get("outcome")] = counts.get(record.get("outcome"), 0) + 1
            why = ", ".join("%d %s" % (n, o) for o, n in sorted(counts.items())) or "no hub"
            return "upgraded nothing", why + ("; " + self.halt if self.halt else "")
        if self.halt:
            return "halted", self.halt
        if self.failed:
            return "done with failed hubs", "%d, within the threshold: %s" % (
                len(self.failed),
                _names(sorted(self.failed)),
            )
        return "done", ""


def _names(hubs, most=12):
    shown = ", ".join(hubs[:most])
    return shown + (", ... (%d more)" % (len(hubs) - most) if len(hubs) > most else "")
