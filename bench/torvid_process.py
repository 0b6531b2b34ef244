"""Starting the server under test for the Python benchmarks."""

import re
import subprocess
import sys


def start_server(command, root, logs, host="127.0.0.1"):
    """Starts command (an argument vector) on root, a free port of host and logs; gives the
    process and the port its banner names, and ends the benchmark when there is none."""
    proc = subprocess.Popen(command + [root, "0", host, logs], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode(errors="replace")
    match = re.search(r":(\d+),", line)
    if not match:
        proc.kill()
        sys.exit("the server did not start: " + line.strip())
    return proc, int(match.group(1))
