"""Process 1 of one test hub: its own mount, pid, UTS and network namespaces.

Gives the hub its private /root, /run, model file, package database and boot id
(mounted with dev/lib/inroot.py's helpers, as the sandbox mounts its own),
configures its address once the fleet has handed it a network interface, then
runs an SSH server and the service in dev/sandbox. The SSH server, and so every
command the rollout runs here, has no python3 (only the service's stand-ins use
it), and is process 1 of a pid namespace of its own: that namespace's last pid
counts the processes the sessions started, its reaped children's CPU time their
cost (fleet.py, TestHub.session_cost). A reboot that the service's
last step asks for (the stand-in writes /run/reboot-requested) restarts the
service, as a reboot would, with a new boot id; a power cut (the test writes
/run/power-cut-requested) ends the SSH server and every session too. SIGTERM
ends the hub.

A benchmark hub ("standin_seconds" in its config) has no service: once built,
this process becomes its SSH server, and ctl-standin plays the client.

Argument: the hub's config.json (written by fleet.py).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dev", "lib"))
from inroot import bind, loopback_up, tmpfs, write  # noqa: E402

REBOOT_REQUEST = "reboot-requested"  # in the hub's /run; the stand-in writes it
RESTART_REQUEST = "restart-requested"  # the test's own restart, with no procedure to finish
POWER_CUT_REQUEST = "power-cut-requested"  # as RESTART_REQUEST, the SSH sessions ending too
NIC = "eth0"
# Runs its arguments (the SSH server) with every python3 binary covered by an
# empty, unexecutable file, and refuses to when python3 still runs.
NO_PYTHON = (
    "for p in /usr/local/bin/python3* /usr/bin/python3*; do\n"
    '  [ -L "$p" ] || [ ! -e "$p" ] || mount --no-mtab --bind /dev/null "$p" || exit 1\n'
    "done\n"
    'if PATH=/usr/local/bin:/usr/bin:/bin python3 -c "" 2>/dev/null; then\n'
    '  echo "hub: python3 still runs" >&2; exit 1\n'
    "fi\n"
    'exec "$@"'
)


class Hub:
    def __init__(self, config):
        self.c = config
        self.dir = config["dir"]
        self.run = os.path.join(self.dir, "svc", "run")
        self.stopping = False
        self.children = {}  # pid -> what it is
        signal.signal(signal.SIGTERM, self._stop)
        signal.signal(signal.SIGINT, self._stop)

    def _stop(self, *_):
        self.stopping = True

    def build(self):
        c = self.c
        socket.sethostname(c["name"])
        # The hub's own root account home, with the fleet's key.
        tmpfs("/root", "0700")
        write("/root/.ssh/authorized_keys", c["authorized_key"], 0o600)
        os.makedirs(os.path.join(self.run, "sshd"), mode=0o755, exist_ok=True)
        os.chmod(self.run, 0o755)
        bind(self.run, "/run")
        tmpfs("/usr/local/share")
        if c["model"] is not None:
            write("/usr/local/share/verdanta/lumora.model", c["model"])
        bind(os.path.join(self.dir, "dpkg"), "/var/lib/dpkg")
        self.new_boot_id()
        bind(os.path.join(self.dir, "boot_id"), "/proc/sys/kernel/random/boot_id")
        loopback_up()
        deadline = time.monotonic() + 20
        while not self._has_nic():
            if time.monotonic() > deadline or self.stopping:
                raise SystemExit(f"hub {c['name']}: no {NIC} handed over")
            time.sleep(0.02)
        subprocess.run(["ip", "addr", "add", c["address"] + "/16", "dev", NIC], check=True)
        subprocess.run(["ip", "link", "set", NIC, "up"], check=True)

    def new_boot_id(self):
        # In place: the hub's /proc/sys/kernel/random/boot_id is this very file.
        with open(os.path.join(self.dir, "boot_id"), "w", encoding="utf-8") as f:
            f.write(str(uuid.uuid4()) + "\n")

    @staticmethod
    def _has_nic():
        try:
            socket.if_nametoindex(NIC)
            return True
        except OSError:
            return False

    def spawn(self, what, argv, log):
        fd = os.open(os.path.join(self.dir, log), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        pid = os.posix_spawn(
            argv[0],
            argv,
            os.environ,
            file_actions=[
                (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                (os.POSIX_SPAWN_DUP2, fd, 1),
                (os.POSIX_SPAWN_DUP2, fd, 2),
            ],
        )
        os.close(fd)
        self.children[pid] = what
        return pid

    def start_service(self):
        c = self.c
        model = ["--model", c["model"]] if c["model"] is not None else ["--no-model"]
        return self.spawn(
            "service",
            [
                c["sandbox"],
                "--state",
                os.path.join(self.dir, "svc"),
                "--step-delay",
                c["step_delay"],
                "--gate-timeout",
                c["gate_timeout"],
                *model,
                "--dpkg-bind",
                os.path.join(self.dir, "dpkg"),
                "--rules",
                os.path.join(self.dir, "rules"),
                *[a for rule in c["standin_rules"] for a in ("--rule", rule)],
                "--",
                *c["daemon"],
            ],
            "service.log",
        )

    def backend_exits(self):
        try:
            with open(os.path.join(self.dir, "service.log"), "rb") as f:
                return f.read().count(b"Backend exiting")
        except FileNotFoundError:
            return 0

    def reap(self):
        """Reaps every ended child (orphans too: this is process 1); {pid: what} of the known ones."""
        ended = {}
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if not pid:
                break
            if pid in self.children:
                ended[pid] = self.children.pop(pid)
        return ended

    def stop_service(self, pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while pid in self.children and time.monotonic() < deadline:
            self.reap()
            time.sleep(0.02)
        if pid in self.children:
            os.kill(pid, signal.SIGKILL)
            while pid in self.children:
                self.reap()
                time.sleep(0.02)
        self.keep_calls()

    def keep_calls(self):
        """The stub log starts again at every service start; the hub's whole history is kept."""
        try:
            with open(os.path.join(self.dir, "svc", "stub.log"), "r+", encoding="utf-8") as f:
                calls = f.read()
                f.truncate(0)
        except FileNotFoundError:
            return
        with open(os.path.join(self.dir, "calls.log"), "a", encoding="utf-8") as f:
            f.write(calls)

    def reboot(self, service, request):
        if request == REBOOT_REQUEST:
            # As on a hub, the reboot command returns at once and the machine goes
            # down a moment later: the backend gets to announce the completion first.
            exits = self.backend_exits()
            deadline = time.monotonic() + 5
            while self.backend_exits() == exits and time.monotonic() < deadline:
                time.sleep(0.02)
        self.stop_service(service)
        self.new_boot_id()
        # /run is a tmpfs on a hub: the service's runtime state (its socket, the
        # mark of a completed procedure) does not outlive a reboot. The SSH
        # server stands for the hub's network and stays up.
        for name in os.listdir(self.run):
            if name != "sshd":
                path = os.path.join(self.run, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
        with open(os.path.join(self.dir, "reboots"), "a", encoding="utf-8") as f:
            f.write("reboot\n")
        try:  # a slow boot, the test's: the service is down this many seconds
            with open(os.path.join(self.dir, "boot-seconds"), encoding="utf-8") as f:
                time.sleep(float(f.read()))
        except FileNotFoundError:
            pass
        return self.start_service()

    def start_sshd(self):
        return self.spawn(
            "sshd",
            [
                "/usr/bin/unshare",
                "--mount",
                "--pid",
                "--fork",
                "--kill-child=SIGTERM",
                "/bin/sh",
                "-c",
                'exec "$@"' if self.c["python"] else NO_PYTHON,
                "sh",
                "/usr/sbin/sshd",
                "-D",
                "-e",
                "-f",
                self.c["sshd_config"],
            ],
            "sshd.log",
        )

    def power_cut(self, sshd, service):
        """Everything on the hub ends at once: the SSH server's pid namespace
        with every session and the client in it, then the service."""
        os.kill(sshd, signal.SIGKILL)
        while sshd in self.children:
            self.reap()
            time.sleep(0.02)
        service = self.reboot(service, POWER_CUT_REQUEST)
        return self.start_sshd(), service

    def main(self):
        self.build()
        if self.c.get("standin_seconds"):
            write("/run/standin-seconds", str(self.c["standin_seconds"]))
            write(os.path.join(self.dir, "ready"), "")
            os.execv("/usr/sbin/sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", self.c["sshd_config"]])
        sshd = self.start_sshd()
        service = self.start_service()
        write(os.path.join(self.dir, "ready"), "")
        while not self.stopping:
            ended = self.reap()
            if sshd in ended:
                raise SystemExit(f"hub {self.c['name']}: sshd ended")
            if service in ended:  # the sandbox failed; start it again, as init would
                self.keep_calls()
                time.sleep(0.2)
                service = self.start_service()
            for request in (REBOOT_REQUEST, RESTART_REQUEST):
                if os.path.exists(os.path.join(self.run, request)):
                    service = self.reboot(service, request)
            if os.path.exists(os.path.join(self.run, POWER_CUT_REQUEST)):
                sshd, service = self.power_cut(sshd, service)
            time.sleep(0.05)
        self.stop_service(service)
        os.kill(sshd, signal.SIGTERM)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    Hub(config).main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
