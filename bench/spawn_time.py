"""Times one command for the benchmark scripts.

    spawn_time.py OUT DIR CMD [ARG...]

Runs CMD in DIR, started with posix_spawn (a fork of a shell would add its
own copy of the shell's memory to the figure), its standard output and error
into a pipe that this process drains while it runs; then writes what it
printed to OUT and prints the wall time from the spawn to its exit in
nanoseconds. A pipe, not a file: a runtime that flushes its output to disk
at exit would otherwise be timed writing the disk. When CMD fails, prints
"-" and its output (the first 20 lines) on standard error.
"""
import os
import sys
import time


def main():
    out, directory, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.chdir(directory)
    read_end, write_end = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, write_end, 1), (os.POSIX_SPAWN_DUP2, write_end, 2),
               (os.POSIX_SPAWN_CLOSE, read_end), (os.POSIX_SPAWN_CLOSE, write_end)]
    t0 = time.perf_counter_ns()
    try:
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    except OSError as e:
        print(f"failed: {' '.join(argv)} (in {directory}): {e.strerror}", file=sys.stderr)
        print("-")
        return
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
        print("-")
        return
    print(t1 - t0)


main()
