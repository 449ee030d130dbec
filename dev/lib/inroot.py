#!/usr/bin/env python3
"""A root, its mounts and its process 1: a command run in new mount, pid and
network namespaces, chrooted into a Debian root (an armel one under user-mode
emulation with --arm), as the child of a process 1 that mounts what it is told,
reaps every orphan and exits with the command's status. Whatever the command
leaves running dies with the pid namespace, every mount with the mount
namespace; killing this program (SIGKILL included) takes both with it.

  dev/lib/inroot.py [--arm] ROOT COMMAND [ARG...]
  dev/lib/inroot.py --plan JSON

The plan, a JSON object (plan() makes one):
  root      the root to chroot into; it gets its own /proc and a small /dev
            (null, zero, full, random, urandom, tty, a devpts of its own, shm)
  arm       also a user namespace mapping ids 0-65535 onto themselves, whose
            binfmt_misc (its own, Linux 6.7 on) runs ARM programs under
            qemu-arm-static as the hub's ARM1176
  tty       a host path bound onto the root's /dev/ttyS0
  tmpfs     paths in the root that get a private tmpfs
  files     {path in the root: [text, mode]}, written after the mounts
  services  supervise(8) run for each of these service folders first
  env       the environment of the command (default: ENV)
  command   the command and its arguments

As a module it is also what dev/sandbox and the tests share: the programs an
upgrade step may run, which every sandbox replaces by stubs (STUBBED), and the
mount helpers.
"""
import ctypes
import fcntl
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys

# Every outside program the upgrade steps run, then those no step runs that
# could still change packages or power the machine off if a step line were
# ever mistyped: each is replaced by a stub wherever the service could run it.
STEP_PROGRAMS = ("apt-get", "apt-key", "apt-mark", "dpkg", "svc", "qd-zw-flash", "cp", "rm", "sleep", "reboot")
GUARD_PROGRAMS = ("apt", "dpkg-deb", "halt", "poweroff", "shutdown", "systemctl")
STUBBED = STEP_PROGRAMS + GUARD_PROGRAMS

# The directories a shell searches on Debian, and those of the system's own
# programs (where setup tools are looked up, and what maintainer scripts see).
BIN_DIRS = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")
SYSTEM_PATH = ":".join(BIN_DIRS[2:])
ENV = {"PATH": ":".join(BIN_DIRS), "HOME": "/root", "LANG": "C.UTF-8"}

DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
DEV_LINKS = {
    "fd": "/proc/self/fd",
    "stdin": "/proc/self/fd/0",
    "stdout": "/proc/self/fd/1",
    "stderr": "/proc/self/fd/2",
    "ptmx": "pts/ptmx",
}
EMULATOR = "/usr/bin/qemu-arm-static"
# ELF, 32 bits, little endian, executable or shared object, machine ARM.
ARM_MAGIC = r"\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00"
ARM_MASK = r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
# uname says armv6l as on the hub (DKMS records the machine it built for).
ARM_ENV = {"QEMU_CPU": "arm1176", "DEBIAN_FRONTEND": "noninteractive"}
CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET = 0x00020000, 0x10000000, 0x20000000, 0x40000000
PR_SET_PDEATHSIG = 1
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
IFREQ = "16sH22x"  # struct ifreq: name, then the flags of the union
# Looked up before a sandbox lays its stubs over the search directories.
MOUNT = shutil.which("mount", path=SYSTEM_PATH)

libc = ctypes.CDLL(None, use_errno=True)


def mount(*args):
    """mount(8) with args; an OSError naming it if it fails."""
    done = subprocess.run([MOUNT, "--no-mtab", *args], stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise OSError("mount %s failed" % " ".join(args))


def tmpfs(target, mode="0755"):
    mount("-t", "tmpfs", "-o", "mode=" + mode, "inroot", target)


def bind(source, target):
    """source bound onto target, which is made (an empty file or folder) if absent."""
    if not os.path.lexists(target):
        if os.path.isdir(source):
            os.makedirs(target, mode=0o755)
        else:
            write(target, b"")
    mount("--bind", source, target)


def proc(target):
    mount("-t", "proc", "proc", target)


def loopback_up():
    """Loopback in a new network namespace; it starts down."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        got = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0))
        flags = struct.unpack(IFREQ, got)[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(path, mode)


def stubs(folder, script):
    """files of a plan: script as each of STUBBED in folder."""
    return {os.path.join(folder, name): [script, 0o755] for name in STUBBED}


def plan(root, command, **options):
    return {"root": root, "command": list(command), **options}


def argv(plan):
    """The command line that runs plan."""
    return [sys.executable, os.path.abspath(__file__), "--plan", json.dumps(plan)]


def die_with_parent():
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def unshare(flags):
    if libc.unshare(flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "unshare: " + os.strerror(err))


def small_dev(root, tty):
    dev = os.path.join(root, "dev")
    mount("-t", "tmpfs", "-o", "mode=0755,nosuid", "inroot-dev", dev)
    for name in DEVICES:
        bind("/dev/" + name, os.path.join(dev, name))
    for name, target in DEV_LINKS.items():
        os.symlink(target, os.path.join(dev, name))
    # apt logs through a pseudo-terminal of its own.
    os.mkdir(os.path.join(dev, "pts"))
    mount("-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620", "devpts", os.path.join(dev, "pts"))
    os.mkdir(os.path.join(dev, "shm"))
    if tty:
        bind(tty, os.path.join(dev, "ttyS0"))


def spawn(root, command, env):
    """command chrooted into root, as a child; its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            os.chroot(root)
            os.chdir("/")
            os.execvpe(command[0], command, env)
        except OSError as err:
            print("inroot: %s: %s" % (command[0], err.strerror), file=sys.stderr)
        os._exit(127)
    return pid


def reap(pid):
    """Reaps every child until pid ends; its exit status (128+N for signal N)."""
    while True:
        ended, status = os.wait()
        if ended == pid:
            code = os.waitstatus_to_exitcode(status)
            return code if code >= 0 else 128 - code


def process_1(s):
    mount("--make-rprivate", "/")
    root = s["root"]
    env = dict(s.get("env") or ENV)
    if s.get("arm"):
        env.update(ARM_ENV)
        proc("/proc")
        mount("-t", "binfmt_misc", "binfmt_misc", "/proc/sys/fs/binfmt_misc")
        with open("/proc/sys/fs/binfmt_misc/register", "w", encoding="ascii") as f:
            f.write(":qemu-arm:M::%s:%s:%s:F" % (ARM_MAGIC, ARM_MASK, EMULATOR))
    proc(os.path.join(root, "proc"))
    small_dev(root, s.get("tty"))
    for target in s.get("tmpfs", ()):
        tmpfs(root + target)
    for path, (text, mode) in s.get("files", {}).items():
        write(root + path, text, mode)
    for service in s.get("services", ()):
        spawn(root, ["/usr/bin/supervise", service], env)
    return reap(spawn(root, s["command"], env))


def run(s):
    """s in new namespaces; its command's exit status. The child that makes
    them needs its parent, still root outside a new user namespace, to write
    that namespace's id maps."""
    user = bool(s.get("arm"))
    if user and not os.access(EMULATOR, os.X_OK):
        raise OSError("%s is missing (package qemu-user-static)" % EMULATOR)
    made_r, made_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    child = os.fork()
    if child == 0:
        code = 1
        try:
            die_with_parent()
            if user:
                unshare(CLONE_NEWUSER)
                os.write(made_w, b"u")
                os.read(mapped_r, 1)
            unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET)
            first = os.fork()
            if first == 0:
                die_with_parent()
                code = process_1(s)
            else:
                code = reap(first)
        except (OSError, subprocess.SubprocessError) as err:
            print("inroot: %s" % err, file=sys.stderr)
        os._exit(code)
    os.close(made_w)
    if user and os.read(made_r, 1) == b"u":
        for name in ("uid_map", "gid_map"):
            with open("/proc/%d/%s" % (child, name), "w", encoding="ascii") as f:
                f.write("0 0 65536\n")
        os.write(mapped_w, b"m")
    return reap(child)


def main(args):
    if args[:1] == ["--plan"] and len(args) == 2:
        return run(json.loads(args[1]))
    arm = args[:1] == ["--arm"]
    args = args[1:] if arm else args
    if len(args) < 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    # An armel root is being built: its own /run, as on a booted hub.
    return run(plan(os.path.abspath(args[0]), args[1:], arm=arm, tmpfs=["/run"] if arm else []))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
