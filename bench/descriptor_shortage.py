#!/usr/bin/env python3
"""New-connection throughput while the server is short of descriptors.

  bench/descriptor_shortage.py [--server build/torvid] [--limit 64] [--held 200]
                               [--seconds 5] [--connections 100]

Starts the server under prlimit --nofile=LIMIT on a 1 KiB page it holds in memory, then
measures new connections (one request each, Connection: close) with wrk:

  held      --held connections are opened, each sending a keep-alive request: how many
            were answered, ended at once (not served) or left waiting after 3 seconds;
  shortage  while they are held: wrk with 8 connections; answered requests a second, and
            attempts ended a second (answered, or closed by the server: wrk's read
            errors), with wrk's time-outs (attempts left waiting for a second);
  again     the held connections are each asked again: how many answered;
  released  once they are closed: wrk with 8 connections;
  at limit  wrk with --connections connections, more than the descriptors: the shortage
            comes and goes with every connection;
  no limit  the same against a server without the limit, for reference.

Only 127.0.0.1 is ever connected to; every phase ends by its count or its duration.
"""

import argparse
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from torvid_process import start_server

HOST = "127.0.0.1"
REQUEST = b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"


def wrk(port, connections, seconds):
    """(answered a second, attempts ended a second, time-outs) of new-connection requests."""
    out = subprocess.run(
        ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "1s",
         "-H", "Connection: close", f"http://{HOST}:{port}/index.html"],
        capture_output=True, text=True, timeout=seconds + 30).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    connect, read, write, timeouts = (int(g) for g in errors.groups()) if errors else (0,) * 4
    return requests / seconds, (requests + read + write + connect) / seconds, timeouts


def collect(socks, limit):
    """Per socket: 'answered', 'ended' (closed without an answer) or 'waiting'."""
    state = {s: "waiting" for s in socks}
    data = {s: b"" for s in socks}
    deadline = time.monotonic() + limit
    open_ = list(socks)
    while open_ and time.monotonic() < deadline:
        ready, _, _ = select.select(open_, [], [], max(0.0, deadline - time.monotonic()))
        for s in ready:
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                state[s] = "ended"
                open_.remove(s)
                continue
            data[s] += chunk
            if b"\r\n\r\n" in data[s] and data[s].endswith(b"x" * 16):
                state[s] = "answered"
                data[s] = b""
                open_.remove(s)
    return state


def tally(states):
    values = list(states.values())
    return {k: values.count(k) for k in ("answered", "ended", "waiting")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", default="build/torvid")
    parser.add_argument("--limit", type=int, default=64)
    parser.add_argument("--held", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=100)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="torvid-shortage-")
    try:
        root = os.path.join(folder, "www")
        os.makedirs(root)
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(b"x" * 1024)
        time.sleep(2.5)  # unchanged long enough to be answered from memory
        limited = ["prlimit", f"--nofile={args.limit}:{args.limit}", args.server]
        proc, port = start_server(limited, root, os.path.join(folder, "logs"))
        try:
            held = []
            for _ in range(args.held):
                s = socket.create_connection((HOST, port), timeout=5)
                s.sendall(REQUEST)
                held.append(s)
            states = collect(held, 3.0)
            print("held     ", tally(states))
            answered, ended, timeouts = wrk(port, 8, args.seconds)
            print(f"shortage  answered/s {answered:.0f}  ended/s {ended:.0f}  time-outs {timeouts}")
            alive = [s for s, state in states.items() if state == "answered"]
            for s in alive:
                try:
                    s.sendall(REQUEST)
                except OSError:
                    pass
            print("again    ", tally(collect(alive, 3.0)))
            for s in held:
                s.close()
            time.sleep(0.5)
            answered, ended, timeouts = wrk(port, 8, args.seconds)
            print(f"released  answered/s {answered:.0f}  time-outs {timeouts}")
            answered, ended, timeouts = wrk(port, args.connections, args.seconds)
            print(f"at limit  answered/s {answered:.0f}  ended/s {ended:.0f}  time-outs {timeouts}")
        finally:
            proc.terminate()
            proc.wait(timeout=20)
        proc, port = start_server([args.server], root, os.path.join(folder, "logs2"))
        try:
            answered, ended, timeouts = wrk(port, args.connections, args.seconds)
            print(f"no limit  answered/s {answered:.0f}  time-outs {timeouts}")
        finally:
            proc.terminate()
            proc.wait(timeout=20)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
