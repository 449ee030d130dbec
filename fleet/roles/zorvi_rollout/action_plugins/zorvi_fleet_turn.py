# One hub's whole turn, run on the controller over the hub's SSH connection:
# look, decide, start the procedure in the background, follow it to its end,
# wait for the restart, check the result and write the hub's record. The hub
# runs nothing but its shell, zorvi-upgradectl and a few base commands; the
# controller parses their output. The task never fails: every ending is an
# outcome in the record, so a batch's hubs are all followed to their end.
import fcntl
import json
import os
import re
import shlex
import time
from datetime import datetime, timezone

from ansible.errors import AnsibleError
from ansible.plugins.action import ActionBase

BOOT_ID = "/proc/sys/kernel/random/boot_id"
# Client exits that say the setting is wrong, not the hub (zorvi-upgradectl(1),
# and the shell's "cannot run" and "not found").
MISCONFIGURED = {2: "usage error", 5: "permission denied", 126: "cannot run", 127: "not found"}
NUMBERS = ("reach_timeout", "procedure_timeout", "reboot_timeout", "verify_timeout",
           "poll", "retries", "retry_delay", "starts_per_minute")
TRANSIENT = ("unreachable", "busy")  # and timed_out before the procedure started
# The protocol's facts live in the header the service and the client build
# against; the role runs from the same source tree.
PROTOCOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 4, "src", "protocol", "ClientProtocol.h")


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


def _said(lines):
    """What the client (or the shell, for a client it cannot run) said on standard error."""
    text = " ".join(line.strip() for line in lines if line.strip() and not line.startswith("{"))
    return text.replace("zorvi-upgradectl: ", "").strip()


class Lost(Exception):
    """The SSH connection failed; the hub's state is unknown."""


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _supports_check_mode = True
    _VALID_ARGS = frozenset(("procedure", "ctl", "models", "model_file", "new_stack", "run_dir",
                             "job_dir") + NUMBERS)

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        a = dict(self._task.args)
        try:
            for name in NUMBERS:
                a[name] = float(a[name])
                if a[name] < 0 or (a[name] == 0 and name not in ("retries", "retry_delay",
                                                                 "starts_per_minute")):
                    raise ValueError(name)
        except (KeyError, TypeError, ValueError) as err:
            return dict(result, failed=True, msg="bad or missing setting: %s" % err)
        with open(PROTOCOL, encoding="utf-8") as f:
            found = re.search(r'\bkRebootKey\[\] = "([^"]*)";', f.read())
        if not found:
            return dict(result, failed=True, msg="%s names no reboot step" % PROTOCOL)
        self.reboot_key = found.group(1)
        self.a = a
        self.hub = task_vars.get("inventory_hostname")
        self.lost = 0
        base = {"hub": self.hub, "address": task_vars.get("ansible_host", self.hub),
                "run": os.path.basename(a["run_dir"]), "procedure": a["procedure"]}
        began = time.time()
        for attempt in range(1, int(a["retries"]) + 2):
            got = self._attempt(attempt)
            record = dict(base, attempts=attempt, **got)
            transient = got["outcome"] in TRANSIENT or (got["outcome"] == "timed_out" and not got["started"])
            if not transient or attempt > a["retries"]:
                break
            time.sleep(a["retry_delay"])
        record["lost_connections"] = self.lost
        ended = time.time()
        record["times"]["began"] = _stamp(began)
        record["times"]["finished"] = _stamp(ended)
        record["seconds"] = {
            "total": round(ended - began, 3),
            "procedure": round(record.pop("_ended") - record.pop("_started"), 3)
            if record.get("_ended") else None}
        record.pop("_started", None)
        record.pop("_ended", None)
        if not self._task.check_mode:
            record["file"] = os.path.join(a["run_dir"], self.hub + ".json")
            with open(record["file"] + ".new", "w", encoding="utf-8") as f:
                f.write(json.dumps(record, indent=4, sort_keys=True) + "\n")
            os.rename(record["file"] + ".new", record["file"])
        return dict(result, changed=bool(record["started"]), ansible_facts={"zorvi_fleet_record": record})

    # -- commands on the hub ------------------------------------------------

    def _sh(self, script):
        """(exit, stdout lines, stderr lines) of a shell script on the hub; Lost
        when the connection fails (keep-alives bound a frozen one)."""
        try:
            got = self._low_level_execute_command(script, sudoable=False, executable=False)
        except AnsibleError as err:
            self.lost += 1
            try:
                self._connection.reset()
            except AnsibleError:
                pass
            raise Lost(str(err).strip()) from None
        if got.get("rc") == 255:  # ssh's own failure
            self.lost += 1
            raise Lost(got.get("stderr", "").strip())
        self.raw = got.get("stdout", "")
        return got.get("rc"), self.raw.splitlines(), got.get("stderr", "").splitlines()

    def _until(self, limit, look):
        """Calls look() every poll interval until it returns something or
        `limit` seconds pass (None then); lost connections are tried again."""
        deadline = time.monotonic() + limit
        while True:
            try:
                got = look()
                if got is not None:
                    return got
            except Lost:
                pass
            if time.monotonic() + self.a["poll"] > deadline:
                return None
            time.sleep(self.a["poll"])

    def _ctl(self, *args):
        return " ".join(shlex.quote(w) for w in [self.a["ctl"], "--json", *args])

    # -- the turn -----------------------------------------------------------

    def _attempt(self, attempt):
        a = self.a
        out = {"outcome": "", "phase": None, "started": False, "failed_step": None, "message": "",
               "client_exit": None, "model": None, "start_wait": None, "times": {"procedure_started": None, "procedure_ended": None,
                                              "returned": None}}

        def end(outcome, message="", **more):
            out.update(outcome=outcome, message=message.strip(), **more)
            return out

        # Reach: one command gives the boot id, the model, the service's state and the stack.
        error = "no answer"
        inspect = None
        deadline = time.monotonic() + a["reach_timeout"]
        while inspect is None:
            try:
                inspect = self._inspect()
            except Lost as err:
                error = str(err)
                if time.monotonic() + a["poll"] > deadline:
                    if "timed out" in error.lower() or "timeout" in error.lower():
                        return end("timed_out", error, phase="reach")
                    return end("unreachable", error)
                time.sleep(a["poll"])
        boot, model, status_exit, status, stack = inspect
        out["model"] = model
        if model is None:
            return end("unsupported", "no model file " + a["model_file"])
        if model not in a["models"]:
            return end("unsupported", "model %s is not supported" % model)
        events = _events(status)
        state = events[-1] if events else {}
        if status_exit in MISCONFIGURED:
            return end("misconfigured", "the client %s: %s (%s)" % (
                a["ctl"], _said(status) or MISCONFIGURED[status_exit], MISCONFIGURED[status_exit]),
                client_exit=status_exit)
        if status_exit != 0 or not events:
            return end("unavailable", _said(status), client_exit=status_exit)
        if events[-1].get("type") != "idle":
            return end("busy", "%s at %s%% %s (%s)" % (state.get("procedure", ""), state.get("percent", ""),
                                                      state.get("text", ""), state.get("key", "")))
        if not set(a["new_stack"]) - stack:
            return end("already_upgraded")
        if self._task.check_mode:
            return end("would_upgrade", "lacks " + ", ".join(sorted(set(a["new_stack"]) - stack)))

        # The procedure, in the background on the hub, its output in a job directory.
        waited = self._start_slot()
        job = "%s/zorvi-fleet.%s.%s.%d" % (a["job_dir"], os.path.basename(a["run_dir"]), self.hub, attempt)
        verb = "erase-upgrade" if a["procedure"] == "erase_upgrade" else "upgrade"
        started_at = time.time()
        out["times"]["procedure_started"] = _stamp(started_at)
        out["start_wait"] = round(waited, 3)
        out["_started"] = started_at
        try:
            # A simple command in the background, its every descriptor redirected:
            # nothing of it holds the session open.
            self._sh("mkdir -m 700 %s || exit 90\ncd / || exit 90\nsetsid sh -c '\"$0\" --json %s >\"$1/out\" "
                     "2>\"$1/err\"; echo $? >\"$1/rc\"' %s %s </dev/null >/dev/null 2>&1 &"
                     % (shlex.quote(job), verb, shlex.quote(a["ctl"]), shlex.quote(job)))
        except Lost:
            pass  # whether it started shows in the job directory
        follow = self._follow(job, boot)
        if follow is None:
            return end("timed_out", "the procedure did not end within %g s" % a["procedure_timeout"],
                       phase="procedure", started=True)
        if follow == "never started":
            return end("timed_out", "the procedure could not be started: the hub stopped answering",
                       phase="reach")
        out["started"] = True
        exit_code, lines, err = follow
        if exit_code is not None:
            out["_ended"] = time.time()
            out["times"]["procedure_ended"] = _stamp(out["_ended"])
        events = _events(lines)
        last = _last(events, "progress")
        step = {"key": last.get("key", ""), "text": last.get("text", "")}
        refusal = _last(events, "response").get("reason", "")
        out["client_exit"] = exit_code
        restarting = exit_code in (None, 0) or (exit_code == 6 and step["key"] == self.reboot_key)
        if not restarting:
            if exit_code == 8 or (exit_code == 3 and ("in progress" in refusal or "restarting" in refusal)):
                return end("busy", refusal or _said(err), started=False)
            if exit_code in MISCONFIGURED:
                return end("misconfigured", _said(err), started=False)
            return end("failed", refusal if exit_code == 3 else _said(err), failed_step=step)

        # The restart: a new boot id (the follow may have seen it already).
        if exit_code is not None:
            back = self._until(a["reboot_timeout"], lambda: self._boot_id(boot))
            if back is None:
                return end("timed_out", "the hub did not come back within %g s" % a["reboot_timeout"],
                           phase="restart")
        out["times"]["returned"] = _stamp(time.time())

        # The verification: the service idle again, and the new stack installed.
        idle = self._until(a["verify_timeout"], self._idle)
        if idle is None:
            return end("timed_out", "the service did not report idle within %g s of the restart"
                       % a["verify_timeout"], phase="verify")
        try:
            missing = set(a["new_stack"]) - self._stack(job)
        except Lost as err:
            return end("timed_out", str(err), phase="verify")
        if missing:
            return end("failed", "after the restart the new stack lacks " + ", ".join(sorted(missing)),
                       failed_step={"key": "verify", "text": "Checking the restarted hub"})
        return end("upgraded")

    def _inspect(self):
        a = self.a
        stack = " ".join(shlex.quote(p) for p in a["new_stack"])
        model = shlex.quote(a["model_file"])
        _, lines, _ = self._sh(
            "read -r b < %s; echo \"@boot $b\"\n"
            "if [ -r %s ]; then { read -r m || [ -n \"$m\" ]; } < %s; echo \"@model $m\"; fi\n"
            "%s status 2>&1; echo \"@status $?\"\n"
            "dpkg-query --show --showformat='${Package} ${db:Status-Status}\\n' %s 2>/dev/null\n"
            "echo @end" % (BOOT_ID, model, model, self._ctl(), stack))
        if not lines or not lines[-1] == "@end":
            raise Lost("the hub's answer was cut short")
        boot = model_name = None
        status, stack_lines, status_exit, in_status = [], [], None, True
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
                stack_lines.append(line)
        installed = {line.split()[0] for line in stack_lines if line.endswith(" installed")}
        return boot, model_name, status_exit, status, installed

    def _follow(self, job, boot):
        """Polls the job until the client ends (exit, output, standard error) or
        the hub restarts under it (None, output, []); None when the limit
        passes; "never started" when its directory never appeared."""
        seen = bytearray()
        q = shlex.quote(job)

        def poll():
            _, lines, _ = self._sh(
                "read -r b < %s; r=\n[ -d %s ] || { echo \"@gone $b\"; exit 0; }\n"
                "[ -r %s/rc ] && read -r r < %s/rc\necho \"@poll $b $r\"\nexec tail -c +%d %s/out 2>/dev/null"
                % (BOOT_ID, q, q, q, len(seen) + 1, q))
            raw = self.raw
            head = lines[0].split() if lines else []
            if not head:
                raise Lost("the hub's answer was cut short")
            if head[0] == "@gone":
                return "never started" if head[1:2] == [boot] else (None, seen.decode().splitlines(), [])
            seen.extend(raw.split("\n", 1)[1].encode() if "\n" in raw else b"")
            if len(head) > 2:
                try:
                    _, err, _ = self._sh("cat %s/err; rm -rf %s" % (q, q))
                except Lost:
                    err = []
                return int(head[2]), seen.decode().splitlines(), err
            if head[1:2] != [boot]:  # restarted under the client: its output so far is all there is
                return None, seen.decode().splitlines(), []
            return None

        return self._until(self.a["procedure_timeout"], poll)

    def _boot_id(self, previous):
        _, lines, _ = self._sh("read -r b < %s; echo \"$b\"" % BOOT_ID)
        return lines[0].strip() if lines and lines[0].strip() not in ("", previous) else None

    def _idle(self):
        code, lines, _ = self._sh(self._ctl("status"))
        events = _events(lines)
        return True if code == 0 and events and events[-1].get("type") == "idle" else None

    def _stack(self, job):
        """The new stack's installed packages; the job directory goes too."""
        _, lines, _ = self._sh("rm -rf %s\ndpkg-query --show --showformat='${Package} ${db:Status-Status}\\n' "
                               "%s 2>/dev/null" % (shlex.quote(job),
                                                   " ".join(shlex.quote(p) for p in self.a["new_stack"])))
        return {line.split()[0] for line in lines if line.endswith(" installed")}

    def _start_slot(self):
        """Waits until fewer than starts_per_minute procedures started in the
        last minute across the run's workers (a file lock on the controller)."""
        limit = int(self.a["starts_per_minute"])
        began = time.monotonic()
        if limit <= 0:
            return 0.0
        path = os.path.join(self.a["run_dir"], "starts")
        while True:
            with open(path, "a+", encoding="utf-8") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                f.seek(0)
                now = time.time()
                recent = sorted(float(t) for t in f.read().split() if now - float(t) < 60)
                if len(recent) < limit:
                    f.seek(0)
                    f.truncate()
                    f.write("".join("%.6f\n" % t for t in recent + [now]))
                    return time.monotonic() - began
                wait = 60 - (now - recent[-limit])
            time.sleep(max(wait, 0.1))
