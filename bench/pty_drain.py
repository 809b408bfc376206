#!/usr/bin/env python3
# The physical limit of a terminal's throughput: runs a command on a pseudo-terminal of the
# given size and reads its output as fast as it comes, dropping it. Prints the seconds taken.
#
#   bench/pty_drain.py COLS ROWS command [args...]
import fcntl
import os
import struct
import subprocess
import sys
import termios
import time


def main() -> int:
    cols, rows, argv = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    master, slave = os.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    start = time.monotonic()
    child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    total = 0
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # EIO: the last writer closed its side
            break
        if not chunk:
            break
        total += len(chunk)
    child.wait()
    print(f"{time.monotonic() - start:.3f} {total}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
