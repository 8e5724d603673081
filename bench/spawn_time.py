"""Times commands for the benchmark scripts.

    spawn_time.py [-n RUNS] OUT DIR CMD [ARG...] [-- OUT DIR CMD [ARG...]]...

Runs each CMD in its DIR, RUNS times (1 by default), the commands taking
turns run after run so that a change of load on the machine falls on all of
them. Each is started with posix_spawn (a fork of a shell would add its own
copy of the shell's memory to the figure), its standard output and error
into a pipe that this process drains while it runs: a pipe, not a file, as a
runtime that flushes its output to disk at exit would otherwise be timed
writing the disk. What a command printed (its last run) goes to its OUT.
Prints one line per command: its best wall time from the spawn to its exit
in nanoseconds, or "-" when a run failed (then its output, the first 20
lines, on standard error).
"""
import os
import sys
import time


def parse(args):
    runs = 1
    if args[:1] == ["-n"]:
        runs, args = int(args[1]), args[2:]
    commands, current = [], []
    for word in args + ["--"]:
        if word == "--":
            if len(current) < 3:
                sys.exit("spawn_time.py: each command needs OUT DIR CMD")
            commands.append((current[0], current[1], current[2:]))
            current = []
        else:
            current.append(word)
    return runs, commands


def run_once(out, directory, argv):
    """The wall time of one run in nanoseconds, or None when it failed."""
    read_end, write_end = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, write_end, 1), (os.POSIX_SPAWN_DUP2, write_end, 2),
               (os.POSIX_SPAWN_CLOSE, read_end), (os.POSIX_SPAWN_CLOSE, write_end)]
    os.chdir(directory)
    t0 = time.perf_counter_ns()
    try:
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    except OSError as e:
        os.close(read_end)
        os.close(write_end)
        print(f"failed: {' '.join(argv)} (in {directory}): {e.strerror}", file=sys.stderr)
        return None
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    t1 = time.perf_counter_ns()
    os.close(read_end)
    printed = b"".join(chunks)
    with open(out, "wb") as f:
        f.write(printed)
    if os.waitstatus_to_exitcode(status) != 0:
        print(f"failed: {' '.join(argv)} (in {directory})", file=sys.stderr)
        for line in printed.decode(errors="replace").splitlines()[:20]:
            print("  " + line, file=sys.stderr)
        return None
    return t1 - t0


def main():
    runs, commands = parse(sys.argv[1:])
    best = [None] * len(commands)
    failed = [False] * len(commands)
    for _ in range(runs):
        for i, (out, directory, argv) in enumerate(commands):
            if failed[i]:
                continue
            t = run_once(out, directory, argv)
            if t is None:
                failed[i] = True
            elif best[i] is None or t < best[i]:
                best[i] = t
    for i in range(len(commands)):
        print("-" if failed[i] else best[i])


main()
