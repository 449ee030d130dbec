"""What a rollout costs the controller per hub, at several fleet sizes, and how
long one batch takes: rollouts to benchmark hubs (fleet.py with
standin_seconds: an SSH server and ctl-standin, whose procedure takes that
long), the engine's forks set.

  PYTHONPATH=tests/lib python3 tests/fleet/bench.py cost [--sizes 10,50,500] [--repeat 3] [--seconds 20] [--forks 10]
  PYTHONPATH=tests/lib python3 tests/fleet/bench.py batch [--hubs 100] [--seconds 60] [--forks 10]

cost: the CPU time of the engine and of every process it started (its SSH
connections' masters too, which this process collects as their subreaper) and
the peak of the summed proportional memory of the engine and the connections
(the task workers, whose number --forks bounds, printed apart), the median of
--repeat rollouts;
per hub, each size's excess over the first size's, divided by the hubs in
excess. batch: one batch of all hubs, its wall time against the procedure's.
As root, after a build in build/plain.
"""
import argparse
import ctypes
import os
import re
import resource
import signal
import sys
import threading
import time
from datetime import datetime

sys.dont_write_bytecode = True
import fleet  # noqa: E402
from zorvitest import run  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36


def controller_pss():
    """{kind: summed proportional memory in MB, and how many} of this network
    namespace's processes but this one, its parent and the hubs' launchers:
    the engine (its main process, and the batch's worker, which has threads),
    its task workers (one per hub and task, at most --forks at once, whatever the
    fleet's size), the SSH connections (a master per hub whose turn is under
    way, and their clients)."""
    mine, found = os.readlink("/proc/self/ns/net"), {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if int(pid) in (os.getpid(), os.getppid()) or os.readlink("/proc/%s/ns/net" % pid) != mine:
                continue
            comm = fleet.open_text("/proc/%s/comm" % pid).strip()
            if comm == "unshare":
                continue
            if comm.startswith("ansible"):
                status = fleet.open_text("/proc/%s/status" % pid)
                main = re.search(r"^PPid:\s*%d$" % os.getpid(), status, re.M)
                threads = int(re.search(r"^Threads:\s*(\d+)", status, re.M).group(1))
                comm = "engine" if main or threads > 1 else "task workers"
            for line in fleet.open_text("/proc/%s/smaps_rollup" % pid).splitlines():
                if line.startswith("Pss:"):
                    mb, count = found.get(comm, (0.0, 0))
                    found[comm] = (mb + int(line.split()[1]) / 1024, count + 1)
        except (OSError, ValueError):
            continue  # ended meanwhile
    return found


def end_orphans():
    """SSH connection masters left to this process: ended, then reaped, so
    that their CPU time counts among its children's."""
    with open("/proc/self/task/%d/children" % os.getpid(), encoding="utf-8") as f:
        kids = [int(pid) for pid in f.read().split()]
    for pid in kids:
        if fleet.open_text("/proc/%d/comm" % pid).strip() == "ssh":
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)


def rollout(hubs, seconds, forks, **settings):
    """(wall s, controller CPU s, peak controller memory MB, records) of one
    rollout; the memory is the engine's and the SSH connections', the task
    workers' peak is printed apart."""
    f = fleet.Fleet(hubs, standin_seconds=seconds)
    try:
        peak, workers, done = [{}], [(0.0, 0)], threading.Event()

        def sample():
            while not done.wait(0.2):
                now = controller_pss()
                workers[0] = max(workers[0], now.pop("task workers", (0.0, 0)))
                if sum(mb for mb, _ in now.values()) > sum(mb for mb, _ in peak[0].values()):
                    peak[0] = now

        sampler = threading.Thread(target=sample, daemon=True)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        sampler.start()
        started = time.monotonic()
        code, output, records = f.rollout(
            f.inventory(),
            "--forks",
            str(forks),
            timeout=3600,
            zorvi_fleet_ctl=fleet.CTL_STANDIN,
            zorvi_fleet_poll_seconds=5,
            zorvi_fleet_reach_timeout=30,
            zorvi_fleet_retries=0,
            **settings,
        )
        wall = time.monotonic() - started
        done.set()
        sampler.join()
        end_orphans()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        upgraded = [r for r in records.values() if r["outcome"] == "upgraded"]
        if code != 0 or len(upgraded) != hubs:
            print(output, file=sys.stderr)
            raise SystemExit("the rollout of %d hubs ended %d with %d upgraded" % (hubs, code, len(upgraded)))
        cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        print(
            "  at the peak: "
            + ", ".join("%s %.1f MB (%d)" % (kind, mb, n) for kind, (mb, n) in sorted(peak[0].items()))
            + "; the task workers at theirs: %.1f MB (%d)" % workers[0]
        )
        return wall, cpu, sum(mb for mb, _ in peak[0].values()), records
    finally:
        f.close()


def cost(args):
    sizes = [int(n) for n in args.sizes.split(",")]
    figures = {}
    for n in sizes:
        runs = []
        for _ in range(args.repeat):
            wall, cpu, peak, _ = rollout(n, args.seconds, args.forks)
            runs.append((cpu, peak))
            print(
                "%4d hubs: %6.1f s wall, controller CPU %7.2f s, peak memory %7.1f MB; load %.1f"
                % (n, wall, cpu, peak, os.getloadavg()[0]),
                flush=True,
            )
        figures[n] = tuple(sorted(figure)[len(runs) // 2] for figure in zip(*runs))
    base = sizes[0]
    for n in sizes[1:]:
        cpu = (figures[n][0] - figures[base][0]) / (n - base)
        mem = (figures[n][1] - figures[base][1]) / (n - base)
        print("per hub beyond %d, at %d hubs: %.3f s of CPU, %.2f MB" % (base, n, cpu, mem))


def batch(args):
    wall, cpu, _, records = rollout(args.hubs, args.seconds, args.forks, zorvi_fleet_batches=["100%"])
    procedure = [r["seconds"]["procedure"] for r in records.values() if r["seconds"]["procedure"]]
    mean = sum(procedure) / len(procedure)
    times = [
        datetime.fromisoformat(r["times"][k][:-1]).timestamp() for r in records.values() for k in ("began", "finished")
    ]
    turns = max(times) - min(times)
    print(
        "one batch of %d hubs, %d forks: %.1f s from the first turn's start to the last one's end, %.2f times the "
        "procedure (%.1f s on average over %d hubs); the whole run %.1f s; controller CPU %.1f s; load %.1f"
        % (args.hubs, args.forks, turns, turns / mean, mean, len(procedure), wall, cpu, os.getloadavg()[0])
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=("cost", "batch"))
    parser.add_argument("--sizes", default="10,50,500")
    parser.add_argument("--hubs", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--seconds", type=int)
    parser.add_argument("--forks", type=int, default=10)
    args = parser.parse_args()
    args.seconds = args.seconds or (20 if args.what == "cost" else 60)
    # The SSH masters outlive the processes that started them; they come here.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)
    (cost if args.what == "cost" else batch)(args)
    return 0


if __name__ == "__main__":
    run.require_root("the fleet (namespaces, mounts)")
    code = fleet.enter_own_network([os.path.abspath(__file__)] + sys.argv[1:])
    sys.exit(main() if code is None else code)
