#!/usr/bin/env python3
"""Runs a command (a whole CTest run) and fails when it leaves processes behind.

Usage: no_leftovers.py [--grace SECONDS] -- COMMAND [ARGUMENTS...]

This process becomes a child subreaper: whatever the command starts and leaves running (a stand-in
downloader still held at its gate, a daemon a test forgot, the children of a killed bot) is handed
to us instead of to init, so that nothing can slip away unseen. Those that end during the run are
reaped as they go. Once the command has ended, the rest get GRACE seconds (default 10) to end by
themselves; any still alive then are listed with their command lines, killed, and the run fails,
whatever the command's own status. Otherwise the command's status is ours.
"""

import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children():
    """Our live children, with their command lines (zombies are reaped, not listed)."""
    me = os.getpid()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # The command name in parentheses may hold blanks; the fields after it are fixed.
        state, ppid = stat[stat.rfind(")") + 2 :].split()[:2]
        if int(ppid) == me and state != "Z":
            found[int(entry)] = cmdline
    return found


def reap_all():
    """Reaps every child that has ended; returns {pid: status} of those reaped."""
    reaped = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return reaped
        if pid == 0:
            return reaped
        reaped[pid] = status


def main(argv):
    grace = 10.0
    if len(argv) >= 2 and argv[0] == "--grace":
        grace = float(argv[1])
        argv = argv[2:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("no_leftovers: cannot become a child subreaper:", os.strerror(ctypes.get_errno()), file=sys.stderr)
        return 2

    command = os.fork()
    if command == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)

    # Reap everything until the command itself ends, so that orphans which end meanwhile leave no
    # zombies behind.
    status = None
    while status is None:
        try:
            pid, st = os.waitpid(-1, 0)
        except InterruptedError:
            continue
        if pid == command:
            status = st
    rc = os.waitstatus_to_exitcode(status)
    if rc < 0:
        rc = 128 - rc

    deadline = time.monotonic() + grace
    left = children()
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        reap_all()
        left = children()
    if not left:
        return rc

    print(f"no_leftovers: {len(left)} process(es) still running {grace:g} s after the command ended:", file=sys.stderr)
    for pid, cmdline in sorted(left.items()):
        print(f"  {pid}: {cmdline}", file=sys.stderr)
    # Kill until none is left: a leftover may still start another before it goes.
    for _ in range(50):
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
        reap_all()
        left = children()
        if not left:
            break
    return rc if rc != 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
