# The documentation of the action plugin of the same name
# (../action_plugins/zorvi_fleet_turn.py), which does all the work on the
# controller: nothing of this file runs, on a hub or anywhere.

DOCUMENTATION = r"""
module: zorvi_fleet_turn
short_description: roll the hub upgrade out over a batch of hubs
description:
  - The work of fleet/rollout.yml, in four stages. C(open), once per run, checks
    the rollout's settings and opens the run's record directory. C(prepare), per
    hub, checks the hub's own settings and keeps how the engine connects to it.
    C(batch), once per batch, takes every hub's turn on the controller; C(report),
    per hub, then gives the hub's outcome as its result.
  - A turn looks at the hub with one shell command (boot id, model, the client's
    C(--json status), the installed new stack), starts the procedure in the
    background, follows it with one short command per poll, waits for the new
    boot id, then for the service to be idle, and checks the new stack. Each phase
    has its limit. A hub needs SSH, a POSIX shell, C(zorvi-upgradectl) and C(dpkg);
    no Python.
  - The turns of a batch run side by side; at most as many commands as the engine
    has forks are in flight at once, and a turn that waits for its hub holds none.
  - Only C(upgrade) or C(erase_upgrade) is ever started, the latter only when
    I(confirm_erase) is true; this is checked for each hub before its start,
    whichever way the settings came.
  - Each hub's JSON record is written when its procedure starts and again when the
    outcome is known; until then C(<records>/in-flight/<hub>.json) points to it, and
    a later run follows that procedure to its end instead of starting another.
  - A restart of the hub before the procedure's reboot step (a power cut) asks for
    the procedure again, at most I(cut_retries) times.
  - The batch halts the rollout once more than I(max_fail_percent) of its hubs whose
    procedure ended failed their upgrade, taken over at least I(min_ended) hubs (or
    all the batch started, when fewer); from then on, or once the file C(stop) exists
    in the run's directory, no further procedure starts and those started are
    followed to their end.
  - The outcome, as I(report) gives it, is C(failed) for a failed upgrade, a procedure
    of unknown outcome, or a hub whose settings or client cannot work; C(unreachable)
    for a hub that could not be reached; skipped for an unsupported or busy hub, or
    one not started; changed when upgraded (or, with C(--check), when it would be).
options:
  stage:
    description: C(open), C(prepare), C(batch) or C(report).
    required: true
    type: str
  records:
    description: (open) the directory of the runs' record directories.
    type: path
  run_dir:
    description: (batch, report) the run's record directory, as open named it.
    type: path
  max_fail_percent:
    description: (open, batch) the share of failed upgrades a batch may have.
    type: float
  min_ended:
    description: (open, batch) the least number of hubs whose procedure ended that the share is taken over.
    type: int
  starts_per_minute:
    description: (open, batch) at most this many procedures start in any minute; 0 for no limit.
    type: int
  procedure:
    description: (prepare) C(upgrade) (migration) or C(erase_upgrade).
    type: str
  confirm_erase:
    description: (prepare) must be true for C(erase_upgrade).
    type: bool
  ctl:
    description: (prepare) the absolute path of C(zorvi-upgradectl) on the hub.
    type: path
  models:
    description: (prepare) the hub models the procedures are made for.
    type: list
    elements: str
  model_file:
    description: (prepare) where a hub names its model.
    type: path
  new_stack:
    description: (prepare) the packages a hub on the new stack has installed.
    type: list
    elements: str
  versions:
    description: (prepare) the least version, as dpkg compares them, of some of I(new_stack).
    type: dict
  job_dir:
    description: (prepare) where the hub keeps a running procedure's output.
    type: path
  reach_timeout:
    description: (prepare) seconds to reach the hub and read its state.
    type: float
  procedure_timeout:
    description: (prepare) seconds from the procedure's start to the client's end.
    type: float
  reboot_timeout:
    description: (prepare) seconds until the hub answers with a new boot id.
    type: float
  verify_timeout:
    description: (prepare) seconds after that until the service reports idle.
    type: float
  poll:
    description: (prepare) seconds between two looks at a running procedure or a restarting hub.
    type: float
  retries:
    description: (prepare) further tries for a hub unreachable, busy, or timed out before its start.
    type: int
  retry_delay:
    description: (prepare) seconds between those tries.
    type: float
  cut_retries:
    description: (prepare) how often a procedure cut by a restart before its reboot step is asked for again.
    type: int
notes:
  - Runs on the controller over each hub's own connection, with its become settings.
  - The playbook pins the strategy (linear) and the order (inventory) it relies on.
  - Supports C(--check), which starts nothing and keeps no record.
author: the zorvi-upgrade team
"""

EXAMPLES = r"""
- name: Take the turns of the batch's hubs
  zorvi_fleet_turn:
    stage: batch
    run_dir: "{{ zorvi_fleet_run_dir }}"
    max_fail_percent: 10
    min_ended: 10
    starts_per_minute: 100
  run_once: true
"""

RETURN = r"""
zorvi_fleet_record:
  description: (report) the hub's record, as written to C(<run_dir>/<hub>.json).
  returned: when the hub's turn was taken
  type: dict
zorvi_fleet_halt:
  description: (batch) why the batch halted the rollout, or empty.
  returned: always
  type: str
zorvi_fleet_stopped:
  description: (batch) the stop request that kept further procedures from starting, or empty.
  returned: always
  type: str
zorvi_fleet_hubs:
  description: (open) every hub the run covers.
  returned: always
  type: list
"""
