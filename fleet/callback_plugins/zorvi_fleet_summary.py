# The rollout's summary, printed when the playbook ends, halted or not.
DOCUMENTATION = """
    name: zorvi_fleet_summary
    type: aggregate
    short_description: summary of a hub rollout
    description:
      - Collects the per-hub records of fleet/rollout.yml (the fact zorvi_fleet_record)
        and prints, at the end of the run, the hubs per outcome and per failed step, the
        slowest hubs, the hubs whose procedure never started and those whose outcome is
        unknown, where the JSON records are, and the verdict; it ends the run with the
        verdict's exit status.
"""

import sys

from ansible.plugins.callback import CallbackBase

# The outcomes in the order they are reported.
OUTCOMES = ("upgraded", "already_upgraded", "would_upgrade", "failed", "timed_out", "busy",
            "unsupported", "unreachable", "unavailable", "misconfigured")
SLOWEST = 5
# The run's exit status per verdict; "done" keeps the engine's own.
EXIT = {"halted": 2, "misconfigured": 5}


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "zorvi_fleet_summary"
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self):
        super().__init__()
        self.records = {}
        self.targets = []
        self.run_dir = None
        self.halt = ""
        self.refused = ""
        self.rollout_play = False
        self.no_hubs = False

    def v2_playbook_on_play_start(self, play):
        self.rollout_play = play.get_name().startswith("Roll")

    def v2_playbook_on_no_hosts_matched(self):
        self.no_hubs = self.rollout_play or self.no_hubs

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if not self.rollout_play and not ignore_errors:  # the checks before any hub is touched
            self.refused = result._result.get("msg") or "a check before the rollout failed"

    def v2_runner_on_ok(self, result):
        facts = result._result.get("ansible_facts") or {}
        if "zorvi_fleet_run_dir" in facts and not result._task.check_mode:
            self.run_dir = facts["zorvi_fleet_run_dir"]
        if facts.get("zorvi_fleet_halt"):
            self.halt = facts["zorvi_fleet_halt"]
        for name in facts.get("zorvi_fleet_targets") or []:
            if name not in self.targets:
                self.targets.append(name)
        record = facts.get("zorvi_fleet_record")
        if isinstance(record, dict) and "hub" in record:
            self.records[record["hub"]] = record
            # A line per hub as its turn ends, for whoever watches the run.
            self._display.display("%s: %s%s%s" % (
                record["hub"], record.get("outcome"),
                " (%s)" % record["phase"] if record.get("phase") else "",
                ": " + record["message"] if record.get("message") else ""))

    def v2_playbook_on_stats(self, stats):
        if self.run_dir is None and not self.records and not self.refused:
            return  # not a rollout
        out = self._display.display
        out("")
        out("ROLLOUT SUMMARY " + "*" * 63)
        by_outcome = {}
        for record in self.records.values():
            by_outcome.setdefault(record.get("outcome") or "unknown", []).append(record["hub"])
        not_started = [h for h in self.targets if h not in self.records]
        for outcome in list(OUTCOMES) + sorted(set(by_outcome) - set(OUTCOMES)):
            hubs = sorted(by_outcome.get(outcome, []))
            if hubs:
                out("%-17s %4d  %s" % (outcome, len(hubs), _names(hubs)))
        if not_started:
            out("%-17s %4d  %s" % ("not started", len(not_started), _names(not_started)))
        unknown = sorted("%s (%s)" % (r["hub"], r.get("phase")) for r in self.records.values()
                         if r.get("outcome") == "timed_out" and r.get("started"))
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
                out("  %-20s %8.1f s / %6.1f s  %s" % (
                    record["hub"], float(record["seconds"]["total"]),
                    float(record["seconds"]["procedure"]), record.get("outcome")))
        if self.run_dir:
            out("records: %s/<hub>.json" % self.run_dir)
        verdict, why = self._verdict()
        out("rollout %s%s" % (verdict, ": " + why if why else ""))
        if verdict in EXIT:
            # The engine has no status of its own for these; its cleanup has run.
            sys.exit(EXIT[verdict])

    def _verdict(self):
        if self.refused:
            return "misconfigured", self.refused
        if self.no_hubs:
            return "misconfigured", "no hub matches the host pattern"
        outcomes = {r.get("outcome") for r in self.records.values()}
        if "misconfigured" in outcomes and not outcomes & {"upgraded", "failed", "timed_out", "would_upgrade"}:
            return "misconfigured", "no hub could be upgraded as configured (see the misconfigured hubs)"
        if self.halt:
            return "halted", self.halt
        return "done", ""


def _names(hubs, most=12):
    shown = ", ".join(hubs[:most])
    return shown + (", ... (%d more)" % (len(hubs) - most) if len(hubs) > most else "")
