"""A throwaway Debian root unpacked into a folder of the build, the host's view
of it, and commands run chrooted into it (dev/lib/inroot.py: new mount, pid
and network namespaces, so the real apt and dpkg there cannot touch the
machine nor reach the network). Paths that lead out of the root are refused,
and removing it never descends through a mount into the machine's own files.
Every wait is bounded."""
import os
import subprocess
import sys

from zorvitest import namespaces

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "dev", "lib"))
import inroot  # noqa: E402


class Root:
    def __init__(self, path):
        self.path = path

    def extract(self, tarball):
        """A fresh root from tarball (tar finds out itself whether it is compressed)."""
        self.remove()
        os.makedirs(self.path)
        subprocess.run(["tar", "--numeric-owner", "--xattrs", "-C", self.path, "-xf", tarball], check=True)
        return self

    def start(self, *command, **options):
        """Popen of command in the root; options: the plan's (dev/lib/inroot.py)
        and Popen's (stdout, stderr)."""
        popen = {k: options.pop(k) for k in ("stdout", "stderr") if k in options}
        return subprocess.Popen(
            inroot.argv(inroot.plan(self.path, command, **options)),
            stdin=subprocess.DEVNULL,
            preexec_fn=namespaces.die_with_parent,
            **popen,
        )

    def run(self, *command, timeout=300, **options):
        """Runs command in the root; returns (status, output). On a timeout the
        namespaces are killed."""
        proc = self.start(*command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            namespaces.kill(proc)
            raise
        return proc.returncode, out.decode("utf-8", "replace")

    def sh(self, script, timeout=300, check=True):
        """Runs a shell script in the root; returns (status, output)."""
        status, out = self.run("/bin/sh", "-c", script, timeout=timeout)
        if check and status != 0:
            raise AssertionError("in the root, %r exited %d:\n%s" % (script, status, out))
        return status, out

    def remove(self):
        if not os.path.lexists(self.path):
            return
        # Mounts belong to the namespaces; one seen here would mean a leak, and
        # rm must never descend through it into the machine's own files.
        with open("/proc/self/mountinfo", encoding="utf-8") as f:
            for line in f:
                point = line.split()[4]
                if point == self.path or point.startswith(self.path + "/"):
                    raise AssertionError("%s is still mounted; not removing %s" % (point, self.path))
        subprocess.run(["rm", "-rf", "--one-file-system", self.path], check=True)

    def file(self, rel, follow=False):
        """The host's path of rel in the root; refuses paths that lead out of it
        (the root's absolute links, such as /var/run -> /run, would). Without
        follow, a link at rel itself is fine: it is the link that is meant."""
        path = os.path.join(self.path, rel.lstrip("/"))
        real = os.path.realpath(path if follow else os.path.dirname(path))
        if real != self.path and not real.startswith(self.path + "/"):
            raise AssertionError("%s leads out of the root, to %s" % (rel, real))
        return path

    def exists(self, rel):
        return os.path.lexists(self.file(rel))

    def readlink(self, rel):
        return os.readlink(self.file(rel))

    def read(self, rel):
        with open(self.file(rel, follow=True), encoding="utf-8", errors="replace") as f:
            return f.read()

    def write(self, rel, text, mode=0o644):
        path = self.file(rel, follow=True)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)

    def pids(self):
        """Host pids of the processes whose root directory is this root."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/root" % entry) == self.path:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def processes(self):
        """[{pid, ppid, uid, argv}] of the processes whose root is this root."""
        found = []
        for pid in self.pids():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
                status = {}
                with open("/proc/%d/status" % pid, encoding="ascii") as f:
                    for line in f:
                        key, _, value = line.partition(":")
                        status[key] = value.split()
            except OSError:
                continue
            found.append({"pid": pid, "ppid": int(status["PPid"][0]), "uid": int(status["Uid"][0]), "argv": argv})
        return found
