#!/usr/bin/env python3
"""Runs a command within a time limit, and leaves none of its processes behind.

  scripts/run-limited.py NAME SECONDS COMMAND [ARG]...

Ends with the command's status. When the command still runs after SECONDS,
it says that NAME passed its limit, lists what still ran and ends with status
124. Either way every process the command started, at any depth, is killed
once the command ends: this process is their subreaper, so even one that left
its process group or session, or whose parent died, is still found under it.
SIGKILL ends a process stopped or waiting on a lock as well.
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def processes():
    """pid -> (parent pid, state) of every process of the machine."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces and parentheses itself.
        fields = stat[stat.rindex(b")") + 2:].split()
        found[int(entry)] = (int(fields[1]), fields[0].decode())
    return found


def descendants():
    """The processes under this one, as (pid, state), parents first."""
    table = processes()
    children = {}
    for pid, (parent, state) in table.items():
        children.setdefault(parent, []).append((pid, state))
    out, todo = [], [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child[0])
    return out


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "(gone)"


def show(processes):
    """Lists the live ones of processes (the first 15), one a line."""
    live = [(pid, state) for pid, state in processes if state != "Z"]
    for pid, state in live[:15]:
        print(f"  {pid} ({state}) {command_line(pid)}", file=sys.stderr)
    if len(live) > 15:
        print(f"  and {len(live) - 15} more", file=sys.stderr)


def reap():
    """Waits for every child that ended; the command's status if it was one."""
    ended = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return ended
        if pid == 0:
            return ended
        ended[pid] = status


def kill_all():
    """Kills every process under this one until none is left (10 s at most)."""
    give_up = time.monotonic() + 10
    while True:
        left = descendants()
        if not left:
            return True
        for pid, _ in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap()
        if time.monotonic() > give_up:
            for pid, state in left:
                print(f"  still there: {pid} ({state}) {command_line(pid)}", file=sys.stderr)
            return False
        time.sleep(0.01)


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    name, limit, command = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"run-limited: no subreaper: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 2
    stop = []
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, frame: stop.append(number))
    deadline = time.monotonic() + limit
    try:
        child = os.fork()
    except OSError as error:
        print(f"run-limited: {name}: {error}", file=sys.stderr)
        return 2
    if child == 0:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)
        try:
            os.execvp(command[0], command)
        except OSError as error:
            print(f"run-limited: {name}: {command[0]}: {error}", file=sys.stderr)
        os._exit(127)
    status = None
    while status is None:
        ended = reap()
        if child in ended:
            status = os.waitstatus_to_exitcode(ended[child])
            status = status if status >= 0 else 128 - status
        elif stop:
            status = 128 + stop[0]
        elif time.monotonic() > deadline:
            print(f"{name} passed its limit of {limit:g} s; what still ran, killed:",
                  file=sys.stderr)
            show(descendants())
            status = 124
        else:
            time.sleep(0.05)
    # What the command left running (a server in its own process group, a
    # child that outlived its parent) goes with it.
    left = descendants()
    if status != 124 and any(state != "Z" for _, state in left):
        print(f"{name} left processes behind, killed:", file=sys.stderr)
        show(left)
    if not kill_all() and status == 0:
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
