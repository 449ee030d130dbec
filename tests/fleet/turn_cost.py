"""What one hub's turn costs the hub: the processes its SSH sessions start and
their CPU time, over rollouts of a fleet of one test hub (fleet.py).

  PYTHONPATH=tests/lib python3 tests/fleet/turn_cost.py [--python] [--runs N] [FLEET_DIR]

FLEET_DIR holds the rollout.yml and ansible.cfg to measure (default: fleet/);
--python leaves python3 on the hub, for a playbook that needs it. As root,
after a build in build/plain.
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True
import fleet  # noqa: E402
from zorvitest import run  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", action="store_true")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("fleet_dir", nargs="?")
    args = parser.parse_args()
    if args.fleet_dir:
        fleet.PLAYBOOK = os.path.join(os.path.abspath(args.fleet_dir), "rollout.yml")
        fleet.CONFIG = os.path.join(os.path.abspath(args.fleet_dir), "ansible.cfg")
    f = fleet.Fleet(1, python=args.python)
    try:
        hub = f.hubs[0]
        inventory = f.inventory()
        for i in range(1, args.runs + 1):
            hub.reset_packages()
            hub.restart_service()()
            before = hub.session_cost()
            code, output, records = f.rollout(inventory)
            after = hub.session_cost()
            record = records.get(hub.name) or {}
            seconds = record.get("seconds") or {}
            print(
                "run %d: exit %d, %s; turn %s s, the procedure %s s; on the hub %d processes, %.2f s of CPU"
                % (
                    i,
                    code,
                    record.get("outcome"),
                    seconds.get("total"),
                    seconds.get("procedure"),
                    after[0] - before[0] - 1,
                    after[1] - before[1],
                ),
                flush=True,
            )
            if record.get("outcome") != "upgraded":
                print(output, file=sys.stderr)
                return 1
    finally:
        f.close()
    return 0


if __name__ == "__main__":
    run.require_root("the fleet (namespaces, mounts)")
    code = fleet.enter_own_network([os.path.abspath(__file__)] + sys.argv[1:])
    sys.exit(main() if code is None else code)
