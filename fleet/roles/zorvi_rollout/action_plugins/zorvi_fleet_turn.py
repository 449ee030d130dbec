# The hubs' turns, run on the controller over each hub's own connection: look,
# decide, start the procedure in the background, follow it to its end, wait for
# the restart, check the result and keep the hub's record. A hub runs nothing
# but its shell, zorvi-upgradectl and a few base commands; the controller parses
# what they print. Four stages (documented in ../library/zorvi_fleet_turn.py):
#
#   open     once per run: checks the rollout's settings and opens its record directory
#   prepare  per hub: checks the hub's settings and keeps what its connection needs
#   batch    once per batch: every hub's turn at once, at most `forks` commands at a time
#   report   per hub: the hub's outcome as the engine's own result
#
# A turn waiting for its hub holds no fork, so a batch's procedures all run side
# by side and the engine's forks bound only the commands in flight.
import heapq
import json
import os
import shlex
import tempfile
import threading
import time
from datetime import datetime, timezone

from ansible import context
from ansible.errors import AnsibleError
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.playbook.play_context import PlayContext
from ansible.plugins.action import ActionBase
from ansible.plugins.loader import become_loader, connection_loader
from ansible.utils.display import Display

display = Display()

BOOT_ID = "/proc/sys/kernel/random/boot_id"
# The client's subcommand per procedure; nothing else is ever started.
VERBS = {"upgrade": "upgrade", "erase_upgrade": "erase-upgrade"}
# Client exits that say the setting is wrong, not the hub (zorvi-upgradectl(1),
# and the shell's "cannot run" and "not found").
MISCONFIGURED = {2: "usage error", 5: "permission denied", 126: "cannot run", 127: "not found"}
# A hub's limits and counts; those after the first five may be 0.
NUMBERS = (
    "reach_timeout",
    "procedure_timeout",
    "reboot_timeout",
    "verify_timeout",
    "poll",
    "retries",
    "retry_delay",
    "cut_retries",
)
TRANSIENT = ("unreachable", "busy")  # and timed_out before the procedure started
# How the engine shows an outcome (timed_out: failed once started, else unreachable).
FAILED = ("failed", "misconfigured", "unavailable", "started")
SKIPPED = ("unsupported", "busy")
CHANGED = ("upgraded", "would_upgrade")
TICK = 60  # seconds between the batch's progress lines
IN_FLIGHT = "in-flight"  # <records>/in-flight/<hub>.json: a started procedure nobody saw end


def _stamp(at):
    return datetime.fromtimestamp(at, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _events(lines):
    events = []
    for line in lines:
        if line.startswith("{"):
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
    return events


def _last(events, kind):
    return next((e for e in reversed(events) if e.get("type") == kind), {})


def _at_reboot(events):
    """True once the client announced the last step: the reboot, at 100 %, or "completed"."""
    last = _last(events, "progress")
    return bool(last.get("completed")) or float(last.get("percent") or 0) >= 100


def _said(lines):
    """What the client (or the shell, for a client it cannot run) said on standard error."""
    text = " ".join(line.strip() for line in lines if line.strip() and not line.startswith("{"))
    return text.replace("zorvi-upgradectl: ", "").strip()


def _write_json(path, data):
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(json.dumps(data, indent=4, sort_keys=True) + "\n")
    os.rename(path + ".new", path)


def client_verb(procedure, confirm_erase):
    """The client's subcommand for `procedure`, and why not when there is none:
    only the two names start anything, an erase only when confirmed."""
    if procedure not in VERBS:
        return None, "zorvi_fleet_procedure is %r: only upgrade (migration) or erase_upgrade" % (procedure,)
    if procedure == "erase_upgrade":
        try:
            confirmed = boolean(confirm_erase, strict=True)
        except TypeError:
            confirmed = False
        if not confirmed:
            return None, (
                "erase_upgrade erases the hub's Z-Wave network and runs only with zorvi_fleet_confirm_erase=true"
            )
    return VERBS[procedure], ""


def hub_settings(args):
    """The hub's settings, checked, and why they cannot work ("" when they can)."""
    s = dict(args)
    for name in NUMBERS:
        try:
            s[name] = float(s[name])
        except (KeyError, TypeError, ValueError):
            return s, "zorvi_fleet_%s must be a number" % name
        if s[name] < 0 or (s[name] == 0 and NUMBERS.index(name) < 5):
            return s, "zorvi_fleet_%s must be above 0" % name
    _, why = client_verb(s.get("procedure"), s.get("confirm_erase"))
    if why:
        return s, why
    for name in ("ctl", "job_dir", "model_file"):
        if not str(s.get(name) or "").startswith("/"):
            return s, "zorvi_fleet_%s must be an absolute path" % name
    for name in ("models", "new_stack"):
        if not isinstance(s.get(name), list) or not s[name]:
            return s, "zorvi_fleet_%s must be a list" % name
    versions = s.get("versions") or {}
    if not isinstance(versions, dict) or not set(versions) <= set(s["new_stack"]):
        return s, "zorvi_fleet_versions must map packages of zorvi_fleet_new_stack to versions"
    s["versions"] = {str(k): str(v) for k, v in versions.items()}
    return s, ""


class Lost(Exception):
    """The connection failed; the hub's state is unknown."""


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _supports_check_mode = True
    _VALID_ARGS = frozenset(
        ("stage", "procedure", "confirm_erase", "ctl", "models", "model_file", "new_stack", "versions", "job_dir")
        + NUMBERS
        + ("records", "run_dir", "max_fail_percent", "min_ended", "starts_per_minute")
    )

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        stage = {"open": self._open, "prepare": self._prepare, "batch": self._batch, "report": self._report}
        if self._task.args.get("stage") not in stage:
            return dict(result, failed=True, msg="stage must be one of " + ", ".join(stage))
        return stage[self._task.args["stage"]](result, task_vars)

    # -- open: once per run ----------------------------------------------------

    def _open(self, result, task_vars):
        a = self._task.args
        try:
            rollout_limits(a)
        except ValueError as err:
            return dict(result, failed=True, msg=str(err))
        if self._task.check_mode:  # nothing is kept: the reports take the records away
            run_dir = tempfile.mkdtemp(prefix="zorvi-fleet-check.")
        else:
            records = os.path.expanduser(str(a.get("records") or ""))
            if not records.startswith("/"):
                return dict(result, failed=True, msg="zorvi_fleet_records must be an absolute path")
            run_dir = os.path.join(records, datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%S.%fZ"))
            os.makedirs(run_dir, mode=0o755)
        return dict(
            result,
            changed=False,
            ansible_facts={"zorvi_fleet_run_dir": run_dir},
            zorvi_fleet_hubs=list(task_vars.get("ansible_play_hosts_all") or []),
        )

    # -- prepare: per hub ------------------------------------------------------

    def _prepare(self, result, task_vars):
        settings, refusal = hub_settings({k: v for k, v in self._task.args.items() if k != "stage"})
        conn = self._connection
        recipe = {
            "connection": conn.ansible_name,
            "options": conn.get_options(),
            "shell": conn._shell.get_options(),
            "play_context": self._play_context.serialize(),
            "become": [conn.become.ansible_name, conn.become.get_options()] if conn.become else None,
        }
        hub = {"settings": settings, "refusal": refusal, "recipe": recipe}
        hub["address"] = task_vars.get("ansible_host", task_vars.get("inventory_hostname"))
        # The recipe may carry a password: it goes to the batch, never to the screen.
        return dict(result, changed=False, zorvi_fleet_hub=hub, _ansible_no_log=True)

    def session(self, recipe):
        """An action bound to a new connection made as the engine made the hub's
        (as its persistent connections are: the play context and the options)."""
        play_context = PlayContext()
        play_context.deserialize(recipe["play_context"])
        conn = connection_loader.get(recipe["connection"], play_context, "/dev/null")
        conn.set_options(direct=recipe["options"])
        conn._shell.set_options(direct=recipe["shell"])
        if recipe["become"]:
            become = become_loader.get(recipe["become"][0])
            become.set_options(direct=recipe["become"][1])
            conn.set_become_plugin(become)
        return ActionModule(self._task, conn, play_context, self._loader, self._templar, self._shared_loader_obj)

    # -- batch: once per batch -------------------------------------------------

    def _batch(self, result, task_vars):
        a = self._task.args
        limits = rollout_limits(a)
        hostvars = task_vars["hostvars"]
        turns = []
        for name in task_vars["ansible_play_batch"]:
            prepared = hostvars[name].get("zorvi_fleet_prepared") or {}
            turns.append((name, prepared.get("zorvi_fleet_hub")))
        forks = int(context.CLIARGS.get("forks") or 5)
        batch = Batch(self, a["run_dir"], turns, limits, forks)
        batch.run()
        return dict(
            result,
            changed=batch.verdict.started > 0,
            zorvi_fleet_halt=batch.verdict.halt,
            zorvi_fleet_stopped=batch.verdict.stopped,
            started=batch.verdict.started,
            failed_upgrades=batch.verdict.failed,
        )

    # -- report: per hub -------------------------------------------------------

    def _report(self, result, task_vars):
        hub = task_vars["inventory_hostname"]
        path = os.path.join(self._task.args["run_dir"], hub + ".json")
        try:
            with open(path, encoding="utf-8") as f:
                record = json.load(f)
        except FileNotFoundError:
            return dict(result, skipped=True, msg="not started: the rollout halted or was stopped before it")
        if self._task.check_mode:
            os.unlink(path)
        status = engine_status(record)
        result.update(zorvi_fleet_record=record, msg=describe(record), changed=status == "changed")
        if status in ("failed", "unreachable", "skipped"):
            result[status] = True
        return result


def rollout_limits(a):
    """The rollout-wide settings, as numbers; ValueError naming a bad one."""
    limits = {}
    for name, lowest in (("max_fail_percent", 0), ("min_ended", 1), ("starts_per_minute", 0)):
        try:
            limits[name] = float(a.get(name))
        except (TypeError, ValueError):
            limits[name] = -1
        if limits[name] < lowest or (name == "max_fail_percent" and limits[name] > 100):
            raise ValueError(
                "zorvi_fleet_%s must be a number of at least %d%s"
                % (name, lowest, " and at most 100" if name == "max_fail_percent" else "")
            )
    return limits


class Verdict:
    """The batch's threshold, judged as results arrive: the failed upgrades over
    the hubs whose procedure ended, never fewer than min_ended of them while more
    may start (or than the batch started). Once it is crossed, or the operator's
    stop file exists, no further procedure starts."""

    def __init__(self, size, limits, stop_file):
        self.lock = threading.Lock()
        self.size = size
        self.undecided = size  # hubs that may still start
        self.started = self.ended = self.failed = 0
        self.percent = limits["max_fail_percent"]
        self.least = limits["min_ended"]
        self.halt = ""
        self.stop_file = stop_file
        self.stopped = ""

    def progress(self):
        return "batch of %d hubs: %d started, %d of them ended, %d failed their upgrade%s" % (
            self.size,
            self.started,
            self.ended,
            self.failed,
            "; halted" if self.halt else "",
        )

    def may_start(self):
        if not self.stopped and os.path.exists(self.stop_file):
            self.stopped = "%s asked to start no more hubs" % self.stop_file
        return not self.halt and not self.stopped

    def decided(self, started):
        with self.lock:
            self.undecided -= 1
            self.started += started
            self._judge()

    def outcome(self, record):
        """A started hub's turn ended."""
        with self.lock:
            self.ended += 1
            self.failed += failed_upgrade(record)
            self._judge()

    def _judge(self):
        least = self.least if self.undecided else min(self.least, self.started)
        if self.halt or self.failed * 100 <= self.percent * max(self.ended, least):
            return
        self.halt = "batch of %d hubs: %d of the %d whose procedure ended failed their upgrade, more than %g %%" % (
            self.size,
            self.failed,
            self.ended,
            self.percent,
        )
        display.display("rollout halting: " + self.halt + "; no further procedure starts")


class Batch:
    """Every turn of a batch, run by `forks` threads. A turn is a generator that
    yields the seconds until it next needs its hub; the threads take the turns
    that are due, so a waiting hub holds no thread and forks bound only the
    commands in flight."""

    def __init__(self, action, run_dir, turns, limits, forks):
        self.action = action
        self.run_dir = run_dir
        self.records = os.path.dirname(run_dir)
        self.check = action._task.check_mode
        self.limits = limits
        self.forks = max(1, forks)
        self.verdict = Verdict(len(turns), limits, os.path.join(run_dir, "stop"))
        self.turns = [Turn(self, place, name, hub) for place, (name, hub) in enumerate(turns)]
        self.starts = StartLimit(run_dir, limits["starts_per_minute"])

    def run(self):
        self._run_turns()
        finals = [turn.final for turn in self.turns]
        if finals and not self.verdict.halt and all(engine_status(r) in ("failed", "unreachable") for r in finals):
            # The engine ends the play after such a batch too.
            self.verdict.halt = "no hub of the batch of %d got through (failed or unreachable)" % len(finals)

    def _run_turns(self):
        due = [(0.0, i, turn.run()) for i, turn in enumerate(self.turns)]
        heapq.heapify(due)
        lock = threading.Condition()
        left = [len(due)]
        sequence = [len(due)]
        tick = [time.monotonic() + TICK]

        def worker():
            while True:
                with lock:
                    while True:
                        if not left[0]:
                            lock.notify_all()
                            return
                        wait = due[0][0] - time.monotonic() if due else None
                        if wait is not None and wait <= 0:
                            _, _, turn = heapq.heappop(due)
                            break
                        lock.wait(wait)
                try:
                    seconds = next(turn)
                except StopIteration:
                    with lock:
                        left[0] -= 1
                        lock.notify_all()
                    continue
                with lock:
                    sequence[0] += 1
                    heapq.heappush(due, (time.monotonic() + seconds, sequence[0], turn))
                    lock.notify()
                    if time.monotonic() >= tick[0]:
                        tick[0] = time.monotonic() + TICK
                        display.display(self.verdict.progress())

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(min(self.forks, len(due)))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()


class StartLimit:
    """At most `per_minute` procedures start in any minute across the run's
    batches (the run directory keeps the last minute's starts between them);
    hubs waiting for a start get it in the inventory's order."""

    def __init__(self, run_dir, per_minute):
        self.path = os.path.join(run_dir, "starts")
        self.per_minute = int(per_minute)
        self.lock = threading.Lock()
        self.waiting, self.gone = [], set()  # a heap of the waiting hubs' places in the batch
        try:
            with open(self.path, encoding="utf-8") as f:
                self.recent = [float(t) for t in f.read().split()]
        except (OSError, ValueError):
            self.recent = []

    def take(self, place):
        """0 when the hub at `place` may start now (and it is counted), else the seconds to wait."""
        if self.per_minute <= 0:
            return 0.0
        with self.lock:
            now = time.time()
            self.recent = [t for t in self.recent if now - t < 60]
            while self.waiting and self.waiting[0] in self.gone:
                self.gone.discard(heapq.heappop(self.waiting))
            if len(self.recent) >= self.per_minute or (self.waiting and self.waiting[0] < place):
                if place not in self.waiting:
                    heapq.heappush(self.waiting, place)
                full = len(self.recent) >= self.per_minute
                return max(60 - (now - self.recent[-self.per_minute]), 0.1) if full else 60.0
            if self.waiting and self.waiting[0] == place:
                heapq.heappop(self.waiting)
            self.recent.append(now)
            with open(self.path + ".new", "w", encoding="utf-8") as f:
                f.write("".join("%.6f\n" % t for t in self.recent))
            os.rename(self.path + ".new", self.path)
            return 0.0

    def leave(self, place):
        """The hub at `place` waits no more."""
        with self.lock:
            if place in self.waiting:
                self.gone.add(place)


class Turn:
    """One hub's turn in a batch: run() is its generator."""

    def __init__(self, batch, place, name, hub):
        self.batch = batch
        self.place = place  # in the batch, in the inventory's order
        self.name = name
        self.hub = hub or {}
        self.s = self.hub.get("settings") or {}
        self.lost = 0
        self.starts = 0
        self.counted = None  # whether the verdict counts it as started, once decided
        self.session = None
        self.earlier = None  # the record of the run whose procedure this turn took over
        self.down = None  # what the client said when it found the service down at the first look
        self.final = None
        self.file = os.path.join(batch.run_dir, name + ".json")
        self.link = os.path.join(batch.records, IN_FLIGHT, name + ".json")
        self.record = {
            "hub": name,
            "address": self.hub.get("address", name),
            "run": os.path.basename(batch.run_dir),
            "procedure": self.s.get("procedure"),
            "attempts": 0,
        }
        self.state = self._fresh()

    @staticmethod
    def _fresh():
        return {
            "outcome": "",
            "phase": None,
            "started": False,
            "failed_step": None,
            "message": "",
            "client_exit": None,
            "model": None,
            "start_wait": None,
            "cut_at": [],
            "times": {"procedure_started": None, "procedure_ended": None, "returned": None},
        }

    def _end(self, outcome, message="", **more):
        self.state.update(outcome=outcome, message=message.strip(), **more)
        return dict(self.state)

    def _decide(self, started):
        if self.counted is None:
            self.counted = started
            self.batch.verdict.decided(started)

    # -- the turn as the batch runs it -------------------------------------------

    def run(self):
        verdict = self.batch.verdict
        began = time.time()
        try:
            if not self.hub:
                got = self._end("misconfigured", "no settings were prepared for this hub")
            elif self.hub["refusal"]:
                got = self._end("misconfigured", self.hub["refusal"])
            else:
                self.session = self.batch.action.session(self.hub["recipe"])
                got = yield from self._attempts()
        except Exception as err:  # one hub's trouble must not stop the batch
            got = self._end("unavailable", "the controller could not take the turn: %r" % err)
        if self.session:
            # Its connection's master would linger for its ControlPersist: a batch's
            # connections stay open while its turns are under way, no longer.
            try:
                self.session._connection.reset()
            except AnsibleError:
                pass
            self.session = None
        self.batch.starts.leave(self.place)
        self._decide(False)
        if got is None:  # halted or stopped before it started
            display.display("%s: not started (%s)" % (self.name, verdict.halt or verdict.stopped))
            return
        record = dict(self.record, **got)
        record["lost_connections"] = self.lost
        ended = time.time()
        record["times"] = dict(record["times"], began=_stamp(began), finished=_stamp(ended))
        started, done = record.pop("_started", None), record.pop("_ended", None)
        record["seconds"] = {
            "total": round(ended - began, 3),
            "procedure": round(done - started, 3) if done and started else None,
        }
        self._save(record, final=True)
        if self.earlier:  # the earlier run's record learns how it ended
            _write_json(self.earlier["file"], dict(self.earlier, outcome=record["outcome"], finished_in=record["run"]))
        self.final = record
        if record["started"]:
            verdict.outcome(record)
        display.display("%s: %s" % (self.name, describe(record)))

    def _save(self, record, final=False):
        """The record, written from the procedure's start; while its end is
        unknown, <records>/in-flight/<hub>.json points to it for a later run."""
        record = {k: v for k, v in record.items() if not k.startswith("_")}
        if self.batch.check:
            if final:
                _write_json(self.file, dict(record, file=None))
            return
        record["file"] = self.file
        _write_json(self.file, record)
        if record["started"] and record["outcome"] not in ("upgraded", "failed"):
            os.makedirs(os.path.dirname(self.link), exist_ok=True)
            if not os.path.islink(self.link) or os.readlink(self.link) != self.file:
                os.symlink(self.file, self.link + ".new")
                os.rename(self.link + ".new", self.link)
        elif final and os.path.islink(self.link):
            os.unlink(self.link)

    def _progress(self):
        self._save(dict(self.record, **self._end("started")))

    def _attempts(self):
        for attempt in range(1, int(self.s["retries"]) + 2):
            self.record["attempts"] = attempt
            if not self.batch.verdict.may_start():
                return None
            self.state = self._fresh()
            got = yield from self._attempt()
            transient = got is not None and (
                got["outcome"] in TRANSIENT or (got["outcome"] == "timed_out" and not got["started"])
            )
            if not transient or attempt > self.s["retries"]:
                return got
            yield self.s["retry_delay"]

    # -- commands on the hub -----------------------------------------------------

    def _sh(self, script):
        """(exit, stdout lines, stderr lines) of a shell script on the hub, with
        the hub's become settings; Lost when the connection fails (keep-alives
        bound a frozen one)."""
        become = self.session._connection.become is not None
        try:
            got = self.session._low_level_execute_command(script, sudoable=become, executable=False)
        except AnsibleError as err:
            self.lost += 1
            try:
                self.session._connection.reset()
            except AnsibleError:
                pass
            raise Lost(str(err).strip()) from None
        if got.get("rc") == 255:  # ssh's own failure
            self.lost += 1
            raise Lost(got.get("stderr", "").strip())
        # With become the session has a terminal, which ends lines with "\r\n".
        self.raw = got.get("stdout", "").replace("\r\n", "\n")
        return got.get("rc"), self.raw.splitlines(), got.get("stderr", "").splitlines()

    def _until(self, limit, look):
        """look() every poll interval until it returns something or `limit`
        seconds pass (None then); lost connections are tried again."""
        deadline = time.monotonic() + limit
        while True:
            try:
                got = look()
                if got is not None:
                    return got
            except Lost:
                pass
            if time.monotonic() + self.s["poll"] > deadline:
                return None
            yield self.s["poll"]

    def _ctl(self, *args):
        return " ".join(shlex.quote(w) for w in [self.s["ctl"], "--json", *args])

    def _stack_script(self):
        """Prints "<package> <status>" for each package of the new stack dpkg
        knows; one below its pinned version says "below <version>" instead."""
        names = " ".join(shlex.quote(p) for p in self.s["new_stack"])
        pins = self.s["versions"]
        if not pins:
            return "dpkg-query --show --showformat='${Package} ${db:Status-Status}\\n' %s 2>/dev/null" % names
        cases = "".join(
            '%s) dpkg --compare-versions "$v" ge %s || s=%s;;\n'
            % (shlex.quote(p), shlex.quote(v), shlex.quote("below " + v))
            for p, v in sorted(pins.items())
        )
        return (
            "dpkg-query --show --showformat='${Package} ${db:Status-Status} ${Version}\\n' %s 2>/dev/null |\n"
            'while read -r p s v; do\n[ "$s" != installed ] || case $p in\n%sesac\necho "$p $s"\ndone' % (names, cases)
        )

    def _missing(self, lines):
        """The packages of the new stack the hub lacks ("name (below V)" when too old)."""
        status = dict(line.partition(" ")[::2] for line in lines)
        missing = []
        for package in self.s["new_stack"]:
            state = status.get(package, "").strip()
            if state.startswith("below "):
                missing.append("%s (%s)" % (package, state))
            elif state != "installed":
                missing.append(package)
        return missing

    def _inspect(self):
        model = shlex.quote(self.s["model_file"])
        _, lines, _ = self._sh(
            'read -r b < %s; echo "@boot $b"\n'
            'if [ -r %s ]; then { read -r m || [ -n "$m" ]; } < %s; echo "@model $m"; fi\n'
            '%s status 2>&1; echo "@status $?"\n'
            "%s\necho @end" % (BOOT_ID, model, model, self._ctl(), self._stack_script())
        )
        if not lines or lines[-1] != "@end":
            raise Lost("the hub's answer was cut short")
        boot = model_name = status_exit = None
        status, stack, in_status = [], [], True
        for line in lines[:-1]:
            if line.startswith("@boot "):
                boot = line[6:].strip()
            elif line.startswith("@model "):
                model_name = line[7:].strip()
            elif line.startswith("@status "):
                status_exit, in_status = int(line[8:]), False
            elif boot is not None and in_status:
                status.append(line)
            elif not in_status:
                stack.append(line)
        return boot, model_name, status_exit, status, self._missing(stack)

    def _idle(self):
        """The boot id, once the service reports idle."""
        code, lines, _ = self._sh('read -r b < %s; echo "@boot $b"\n%s status' % (BOOT_ID, self._ctl()))
        events = _events(lines)
        if code == 0 and events and events[-1].get("type") == "idle" and lines[0].startswith("@boot "):
            return lines[0][6:].strip()
        return None

    def _boot_id(self, previous):
        _, lines, _ = self._sh('read -r b < %s; echo "$b"' % BOOT_ID)
        return lines[0].strip() if lines and lines[0].strip() not in ("", previous) else None

    def _stack(self, job):
        """The packages of the new stack the hub lacks; the job directory goes too."""
        _, lines, _ = self._sh("rm -rf %s\n%s" % (shlex.quote(job), self._stack_script()))
        return self._missing(lines)

    def _start(self, boot, job, verb):
        started_at = time.time()
        times = {"procedure_started": _stamp(started_at), "procedure_ended": None, "returned": None}
        self.state.update(started=True, phase="procedure", job=job, boot=boot, _started=started_at, times=times)
        self._progress()
        try:
            # A simple command in the background, its every descriptor redirected:
            # nothing of it holds the session open, nor does the hangup of a
            # session with a terminal reach it before it has a session of its own.
            self._sh(
                'mkdir -m 700 %s || exit 90\ncd / || exit 90\ntrap "" HUP\nsetsid sh -c \'"$0" --json %s >"$1/out" '
                '2>"$1/err"; echo $? >"$1/rc"\' %s %s </dev/null >/dev/null 2>&1 &'
                % (shlex.quote(job), verb, shlex.quote(self.s["ctl"]), shlex.quote(job))
            )
        except Lost:
            pass  # whether it started shows in the job directory

    # -- one attempt -------------------------------------------------------------

    def _attempt(self):
        s = self.s
        end = self._end
        # Reach: one command gives the boot id, the model, the service's state and the stack.
        inspect = None
        deadline = time.monotonic() + s["reach_timeout"]
        while inspect is None:
            try:
                inspect = self._inspect()
            except Lost as err:
                if time.monotonic() + s["poll"] > deadline:
                    if "timed out" in str(err).lower() or "timeout" in str(err).lower():
                        return end("timed_out", str(err), phase="reach")
                    return end("unreachable", str(err) or "no answer")
                yield s["poll"]
        boot, model, status_exit, status, missing = inspect
        self.state["model"] = model
        if model is None:
            return end("unsupported", "no model file " + s["model_file"])
        if model not in s["models"]:
            return end("unsupported", "model %s is not supported" % model)
        events = _events(status)
        state = events[-1] if events else {}
        if status_exit in MISCONFIGURED:
            why = MISCONFIGURED[status_exit]
            return end(
                "misconfigured",
                "the client %s: %s (%s)" % (s["ctl"], _said(status) or why, why),
                client_exit=status_exit,
            )
        earlier = None if self.batch.check else self._in_flight()
        if status_exit != 0 or not events:
            if not earlier:
                return end("unavailable", _said(status), client_exit=status_exit)
            # A procedure started here may be restarting the hub right now: its job tells.
            self.down = (status, status_exit)
        idle = state.get("type") == "idle"
        if earlier:
            got = yield from self._follow_earlier(earlier, boot, idle)
            return got
        if not idle:
            return end(
                "busy",
                "%s at %s%% %s (%s)"
                % (state.get("procedure", ""), state.get("percent", ""), state.get("text", ""), state.get("key", "")),
            )
        if not missing:
            return end("already_upgraded")
        if self.batch.check:
            return end("would_upgrade", "lacks " + ", ".join(missing))
        got = yield from self._procedure(boot)
        return got

    def _in_flight(self):
        """The record of an earlier run whose procedure here nobody saw end."""
        try:
            with open(self.link, encoding="utf-8") as f:
                earlier = json.load(f)
        except (OSError, ValueError):
            return None
        return earlier if earlier.get("job") and earlier.get("boot") else None

    def _follow_earlier(self, earlier, boot, idle):
        """Takes over the procedure an interrupted or earlier run started here."""
        self.earlier = earlier
        self.record["adopted_from"] = earlier["run"]
        self._decide(True)
        self.state.update(
            started=True,
            phase=earlier.get("phase"),
            job=earlier["job"],
            boot=earlier["boot"],
            times=dict(self.state["times"], procedure_started=earlier["times"]["procedure_started"]),
        )
        display.display("%s: following the procedure run %s started" % (self.name, earlier["run"]))
        if earlier.get("phase") in ("restart", "verify"):  # its client's end was seen
            got = yield from self._after_end(earlier["job"], earlier["boot"], boot != earlier["boot"])
        else:
            got = yield from self._procedure(earlier["boot"], job=earlier["job"], idle=idle)
        return got

    def _procedure(self, boot, job=None, idle=True):
        """Starts the procedure (or follows `job`, an earlier run's) and follows
        it to the new stack; a power cut before its reboot step asks for it
        again, at most cut_retries times."""
        s = self.s
        end = self._end
        while True:
            if job is None:
                verb, why = client_verb(s["procedure"], s["confirm_erase"])
                if not verb:
                    return end("misconfigured", why)
                waited = 0.0
                while True:  # a slot under the rate limit
                    if not self.state["started"] and not self.batch.verdict.may_start():
                        return None
                    wait = self.batch.starts.take(self.place)
                    if not wait:
                        break
                    waited += min(wait, s["poll"])
                    yield min(wait, s["poll"])
                self.starts += 1
                job = "%s/zorvi-fleet.%s.%s.%d" % (s["job_dir"], self.record["run"], self.name, self.starts)
                self._decide(True)
                self.state["start_wait"] = round(waited, 3)
                self._start(boot, job, verb)
            follow = yield from self._follow(job, boot)
            if follow is None:
                return end(
                    "timed_out", "the procedure did not end within %g s" % s["procedure_timeout"], phase="procedure"
                )
            if follow == "never started" and self.earlier and not self.starts:
                # The earlier run stopped between its record and its start.
                if self.down:
                    status, status_exit = self.down
                    return end("unavailable", _said(status), client_exit=status_exit, started=False, phase=None)
                if not idle:
                    return end("busy", "a procedure runs that no rollout started", started=False, phase=None)
                self.state["started"], job = False, None
                continue
            if follow == "never started":
                return end(
                    "timed_out",
                    "the procedure could not be started: the hub stopped answering",
                    phase="reach",
                    started=False,
                )
            exit_code, lines, err, restarted, whole = follow
            if exit_code is not None:
                self.state["_ended"] = time.time()
                self.state["times"]["procedure_ended"] = _stamp(self.state["_ended"])
            events = _events(lines)
            last = _last(events, "progress")
            step = {"key": last.get("key", ""), "text": last.get("text", "")}
            self.state["client_exit"] = exit_code
            reached = _at_reboot(events) or exit_code == 0
            if not restarted and not (exit_code == 0 or (exit_code == 6 and reached)):
                refusal = _last(events, "response").get("reason", "")
                if exit_code == 8 or (exit_code == 3 and ("in progress" in refusal or "restarting" in refusal)):
                    return end("busy", refusal or _said(err), started=False, phase=None)
                if exit_code in MISCONFIGURED:
                    return end("misconfigured", _said(err), started=False, phase=None)
                return end("failed", refusal if exit_code == 3 else _said(err), failed_step=step)
            if restarted and not reached and whole:
                got = yield from self._cut(step)
            else:
                # Without the whole output, a cut shows only in the stack after the restart.
                got = yield from self._after_end(job, boot, restarted, cut=None if reached else step)
            if isinstance(got, dict):
                return got
            boot, job = got, None

    def _cut(self, step):
        """The hub restarted before the procedure's reboot step: a power cut.
        Returns the end, or the new boot id to ask for the procedure again."""
        s = self.s
        self.state["cut_at"] = self.state["cut_at"] + [step["key"] or "-"]
        display.display("%s: a restart cut the procedure at %s" % (self.name, step["key"] or "its start"))
        boot = yield from self._until(s["verify_timeout"], self._idle)
        if boot is None:
            return self._end(
                "timed_out",
                "the service did not report idle within %g s of the restart" % s["verify_timeout"],
                phase="verify",
            )
        if len(self.state["cut_at"]) > s["cut_retries"]:
            return self._end(
                "failed", "restarts cut the procedure at " + ", then at ".join(self.state["cut_at"]), failed_step=step
            )
        return boot

    def _after_end(self, job, boot, restarted, cut=None):
        """Waits for the restart, then checks the hub: the end, or the new boot
        id to ask again from when the stack shows the cut `cut` (a step) left it short."""
        s = self.s
        end = self._end
        if not restarted:
            self.state["phase"] = "restart"
            self._progress()
            back = yield from self._until(s["reboot_timeout"], lambda: self._boot_id(boot))
            if back is None:
                return end("timed_out", "the hub did not come back within %g s" % s["reboot_timeout"], phase="restart")
        self.state["times"]["returned"] = _stamp(time.time())
        self.state["phase"] = "verify"
        self._progress()
        idle = yield from self._until(s["verify_timeout"], self._idle)
        if idle is None:
            return end(
                "timed_out",
                "the service did not report idle within %g s of the restart" % s["verify_timeout"],
                phase="verify",
            )
        missing = yield from self._until(s["verify_timeout"], lambda: self._stack(job))
        if missing is None:
            return end(
                "timed_out", "the hub's packages could not be read within %g s" % s["verify_timeout"], phase="verify"
            )
        if missing and cut is not None:
            got = yield from self._cut(cut)
            return got
        if missing:
            return end(
                "failed",
                "after the restart the new stack lacks " + ", ".join(missing),
                failed_step={"key": "verify", "text": "Checking the restarted hub"},
            )
        return end("upgraded", phase=None)

    def _follow(self, job, boot):
        """Polls the job until the client ends or the hub restarts under it:
        (exit or None, output lines, standard error lines, restarted, whether
        the output is whole); None when the limit passes; "never started" when
        its directory is not there on the same boot."""
        seen = bytearray()
        q = shlex.quote(job)

        def poll():
            _, lines, _ = self._sh(
                'read -r b < %s; r=\n[ -d %s ] || { echo "@gone $b"; exit 0; }\n'
                '[ -r %s/rc ] && read -r r < %s/rc\necho "@poll $b $r"\nexec tail -c +%d %s/out 2>/dev/null'
                % (BOOT_ID, q, q, q, len(seen) + 1, q)
            )
            head = lines[0].split() if lines else []
            if not head:
                raise Lost("the hub's answer was cut short")
            restarted = head[1:2] != [boot]
            if head[0] == "@gone":
                return (None, seen.decode().splitlines(), [], True, False) if restarted else "never started"
            seen.extend(self.raw.split("\n", 1)[1].encode() if "\n" in self.raw else b"")
            if len(head) < 3 and not restarted:
                return None
            try:
                _, err, _ = self._sh("cat %s/err; rm -rf %s" % (q, q))
            except Lost:
                err = []
            return (int(head[2]) if len(head) > 2 else None), seen.decode().splitlines(), err, restarted, True

        got = yield from self._until(self.s["procedure_timeout"], poll)
        return got


def failed_upgrade(record):
    """A procedure that started and did not end on the new stack: nobody knows the hub is sound."""
    return record["outcome"] == "failed" or (record["outcome"] == "timed_out" and record["started"])


def describe(record):
    return "%s%s%s" % (
        record["outcome"],
        " (%s)" % record["phase"] if record.get("phase") else "",
        ": " + record["message"] if record.get("message") else "",
    )


def engine_status(record):
    """How the engine shows a hub's outcome: failed, unreachable, skipped,
    changed or ok (timed_out: failed once its procedure started)."""
    outcome = record["outcome"] if record else None
    if outcome in FAILED or (outcome == "timed_out" and record.get("started")):
        return "failed"
    if outcome in ("unreachable", "timed_out"):
        return "unreachable"
    if outcome in SKIPPED or outcome is None:
        return "skipped"
    return "changed" if outcome in CHANGED else "ok"
