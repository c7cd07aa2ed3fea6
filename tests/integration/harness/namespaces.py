"""The mount namespace check: the harness bind-mounts /etc/hosts and the CA bundle only in a
private mount namespace, where nobody else sees them.
"""

import os

from .common import HOSTS_FILE, HarnessError, SYSTEM_BUNDLE

def _mnt_ns(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt")
    except OSError:
        return None


def _parent_pid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return int(stat.rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def _outermost_mnt_ns():
    """The mount namespace of PID 1, or of the ancestor nearest to it that can be read."""
    ns = _mnt_ns(1)
    if ns:
        return ns
    outer = None
    pid = os.getppid()
    seen = set()
    while pid > 1 and pid not in seen:
        seen.add(pid)
        ns = _mnt_ns(pid)
        if ns:
            outer = ns
        pid = _parent_pid(pid)
    return outer


def _unescape_mount(text):
    return text.encode().decode("unicode_escape") if "\\" in text else text


def _mount_of(path):
    """(mount point, optional fields) of the mount that holds `path`; the top one when stacked."""
    best = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, _ = line.partition(" - ")
            fields = left.split()
            if len(fields) < 6:
                continue
            point = _unescape_mount(fields[4])
            inside = path == point or point == "/" or path.startswith(point.rstrip("/") + "/")
            if inside and (best is None or len(point) >= len(best[0])):
                best = (point, fields[6:])
    return best


def mount_namespace_problem():
    """None when bind-mounting over /etc/hosts and the CA bundle stays private to this test;
    otherwise the reason it would not."""
    how = "run it as root under `unshare -m --propagation private`"
    if os.geteuid() != 0:
        return f"the platform stand-in must run as root (it bind-mounts {HOSTS_FILE}); {how}"
    own = _mnt_ns("self")
    outer = _outermost_mnt_ns()
    if own is None or outer is None:
        return f"cannot tell whether this is a private mount namespace; {how}"
    if own == outer:
        return f"not in a private mount namespace: the mounts would change the machine; {how}"
    for target in (HOSTS_FILE, SYSTEM_BUNDLE):
        found = _mount_of(target)
        if found and any(opt.startswith("shared:") for opt in found[1]):
            return (f"{found[0]} has shared mount propagation, so a mount over {target} would "
                    f"reach other namespaces; {how}")
    return None


def check_mount_namespace():
    problem = mount_namespace_problem()
    if problem:
        raise HarnessError(problem)
