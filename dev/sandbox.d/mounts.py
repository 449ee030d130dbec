"""The mounts that give the command its own view of the machine.

Everything here runs in the new mount namespace, whose propagation is private,
so none of it is seen by the host. Files the sandbox adds live in a private
tmpfs and reach the host's directories only through overlays.
"""

import os
import shutil

from inroot import BIN_DIRS, STUBBED, bind, loopback_up, mount, proc, tmpfs, write  # noqa: F401

# The service's data files, relative to the example directory and to
# /usr/share/verdanta/zorvi-upgrade.
DATA_FILES = ("apt-preferences", "zorvi/verdanta.key.asc", "zorvi/verdanta.list")
DATA_DIR = "verdanta/zorvi-upgrade"
MODEL_DIR = "/usr/local/share/verdanta"
MODEL_FILE = "lumora.model"
APT_DIRS = ("apt.conf.d", "preferences.d", "sources.list.d", "trusted.gpg.d")


def _overlay_with(target, private, name, files):
    """Overlays target with files {relative path: bytes, mode}."""
    upper = os.path.join(private, name, "upper")
    work = os.path.join(private, name, "work")
    os.makedirs(upper, mode=0o755)
    os.makedirs(work, mode=0o755)
    # The merged directory takes the upper one's mode: keep the host's.
    os.chmod(upper, os.stat(target).st_mode & 0o7777)
    for rel, (data, mode) in files.items():
        write(os.path.join(upper, rel), data, mode)
    mount("-t", "overlay", "-o", f"lowerdir={target},upperdir={upper},workdir={work}", "sandbox", target)


def bin_dirs():
    """The existing search directories, each once (/bin is usually /usr/bin)."""
    seen = []
    for d in BIN_DIRS:
        real = os.path.realpath(d)
        if os.path.isdir(real) and real not in seen:
            seen.append(real)
    return seen


def stubs(private, stub):
    """The stubs: in private/bin (first on PATH) and at their real paths."""
    os.mkfifo(os.path.join(private, "idle"), 0o600)
    for name in STUBBED:
        write(os.path.join(private, "bin", name), stub, 0o755)
    files = {name: (stub, 0o755) for name in STUBBED}
    for d in bin_dirs():
        _overlay_with(d, private, "bin" + d.replace("/", "-"), files)


def data_files(private, example_dir):
    files = {}
    for rel in DATA_FILES:
        with open(os.path.join(example_dir, rel), "rb") as f:
            files[os.path.join(DATA_DIR, rel)] = (f.read(), 0o644)
    _overlay_with("/usr/share", private, "share", files)


def etc_apt(sources=None):
    """An empty /etc/apt of the sandbox's own, or one with `sources` as its sources.list."""
    tmpfs("/etc/apt")
    for d in APT_DIRS:
        os.mkdir(os.path.join("/etc/apt", d), 0o755)
    if sources is not None:
        shutil.copyfile(sources, "/etc/apt/sources.list")


def model(text):
    tmpfs("/usr/local/share")
    if text is not None:
        write(os.path.join(MODEL_DIR, MODEL_FILE), text)


DPKG_DIR = "/var/lib/dpkg"


def dpkg(seed, bound=None):
    """dpkg's database of the sandbox's own, or the test's own folder bound:
    what the service reads to tell whether dpkg was interrupted is the test's,
    never the host's."""
    if not os.path.isdir(DPKG_DIR):
        os.makedirs(DPKG_DIR, 0o755)
    if bound is not None:
        bind(bound, DPKG_DIR)
    else:
        tmpfs(DPKG_DIR)
        seed_dpkg(DPKG_DIR, seed)


def seed_dpkg(target, seed):
    """An empty status and journal in target, or seed's status and journal."""
    os.makedirs(os.path.join(target, "updates"), 0o755)
    write(os.path.join(target, "status"), b"")
    if seed is None:
        return
    if os.path.exists(os.path.join(seed, "status")):
        shutil.copyfile(os.path.join(seed, "status"), os.path.join(target, "status"))
    updates = os.path.join(seed, "updates")
    for name in os.listdir(updates) if os.path.isdir(updates) else []:
        shutil.copyfile(os.path.join(updates, name), os.path.join(target, "updates", name))


APT_STATE = "/var/lib/apt"


APT_CACHE = "/var/cache/apt"


def apt_state(seed):
    """apt's state and cache of the sandbox's own, its lists seed's files: the
    lists the service judges and removes, and the locks it waits for, are the
    test's, never the host's."""
    for d in (APT_STATE, APT_CACHE):
        if not os.path.isdir(d):
            os.makedirs(d, 0o755)
    tmpfs(APT_CACHE)
    tmpfs(APT_STATE)
    os.makedirs(os.path.join(APT_CACHE, "archives", "partial"), 0o755)
    seed_apt_lists(APT_STATE, seed)


def seed_apt_lists(target, seed):
    """An empty lists/ (with partial/, as apt keeps it) in target, or seed's files."""
    lists = os.path.join(target, "lists")
    os.makedirs(os.path.join(lists, "partial"), 0o755)
    for name in sorted(os.listdir(seed)) if seed is not None else []:
        if os.path.isfile(os.path.join(seed, name)):
            shutil.copyfile(os.path.join(seed, name), os.path.join(lists, name))


def runtime(state):
    run = os.path.join(state, "run")
    bind(run, "/run")
    # On Debian /var/run is a link to /run; elsewhere it needs the same view.
    if os.path.realpath("/var/run") != "/run":
        bind(run, "/var/run")


def accounts(state):
    for f in ("passwd", "group", "nsswitch.conf"):
        bind(os.path.join(state, "etc", f), os.path.join("/etc", f))
