#!/usr/bin/env python3
"""A file rewritten while keep-alive clients fetch it, each then asking again on its connection.

  bench/rewritten_file.py [--server build/torvid] [--readers 4] [--count 5000]
                          [--mode in-place|rename|both]

A writer rewrites /changing.bin as fast as it can, alternating a 3000-byte version (sent
with its head) and a 100000-byte one (sent from the file in pieces): truncated and written
again ("in-place"), or written beside it and renamed over it ("rename"). Each reader makes
--count connections; on each it fetches /changing.bin and, when the answer arrived whole
and its head kept the connection, fetches /steady.txt on the same connection. Printed per
mode: whole first answers, cut ones (fewer bytes than the head announced) and those of them
whose head had said the connection was kept (the file changed after the head went out), how
many of the whole ones said Connection: close, second requests sent and lost (no answer on a
connection the head had kept), and whole answers that are no state the file was ever in.

Only 127.0.0.1 is ever connected to; every loop ends by its count.
"""

import argparse
import os
import shutil
import socket
import sys
import tempfile
import threading

from torvid_process import start_server

HOST = "127.0.0.1"
TIMEOUT = 10.0
SMALL = b"a" * 3000
LARGE = b"b" * 100000


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=TIMEOUT)
        self.pending = b""

    def fill(self):
        try:
            data = self.sock.recv(262144)
        except OSError:
            return False
        self.pending += data
        return bool(data)

    def exchange(self, path):
        """(whole, headers, body); whole is False when the answer did not arrive in full."""
        try:
            self.sock.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        except OSError:
            return False, {}, b""
        while b"\r\n\r\n" not in self.pending:
            if not self.fill():
                return False, {}, b""
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get(b"content-length", b"0"))
        while len(self.pending) < length:
            if not self.fill():
                return False, headers, b""
        body, self.pending = self.pending[:length], self.pending[length:]
        return True, headers, body

    def close(self):
        self.sock.close()


def is_a_state(body):
    if not body:
        return True
    version = SMALL if body[:1] == b"a" else LARGE
    return len(body) <= len(version) and version.startswith(body)


def rewrite(path, mode, stop):
    turn = 0
    while not stop.is_set():
        version = SMALL if turn % 2 == 0 else LARGE
        turn += 1
        target = path if mode == "in-place" else path + ".new"
        with open(target, "wb") as f:
            f.write(version)
        if mode == "rename":
            os.replace(target, path)


def read(port, count, tally, lock):
    mine = dict.fromkeys(tally, 0)
    for _ in range(count):
        c = Connection(port)
        whole, headers, body = c.exchange(b"/changing.bin")
        if not whole:
            mine["cut"] += 1
            if headers.get(b"connection", b"").lower() == b"keep-alive":
                mine["cut under a kept head"] += 1
        else:
            mine["whole"] += 1
            if not is_a_state(body):
                mine["mixed"] += 1
            if headers.get(b"connection", b"").lower() != b"keep-alive":
                mine["announced close"] += 1
            else:
                mine["second sent"] += 1
                again, _, steady = c.exchange(b"/steady.txt")
                if not again or steady != b"steady":
                    mine["second lost"] += 1
        c.close()
    with lock:
        for key, value in mine.items():
            tally[key] += value


def run(server, mode, readers, count):
    folder = tempfile.mkdtemp(prefix="torvid-rewritten-")
    try:
        root = os.path.join(folder, "www")
        os.makedirs(root)
        with open(os.path.join(root, "steady.txt"), "wb") as f:
            f.write(b"steady")
        path = os.path.join(root, "changing.bin")
        with open(path, "wb") as f:
            f.write(SMALL)
        proc, port = start_server([server], root, os.path.join(folder, "logs"))
        try:
            stop = threading.Event()
            writer = threading.Thread(target=rewrite, args=(path, mode, stop))
            writer.start()
            tally = dict.fromkeys(["whole", "cut", "cut under a kept head", "announced close", "second sent",
                                   "second lost", "mixed"], 0)
            lock = threading.Lock()
            threads = [threading.Thread(target=read, args=(port, count, tally, lock))
                       for _ in range(readers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            stop.set()
            writer.join()
        finally:
            proc.terminate()
            proc.wait(timeout=20)
        return tally
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", default="build/torvid")
    parser.add_argument("--readers", type=int, default=4)
    parser.add_argument("--count", type=int, default=5000, help="connections per reader")
    parser.add_argument("--mode", choices=["in-place", "rename", "both"], default="both")
    args = parser.parse_args()
    modes = ["in-place", "rename"] if args.mode == "both" else [args.mode]
    for mode in modes:
        tally = run(args.server, mode, args.readers, args.count)
        print(f"{mode:8}  " + "  ".join(f"{key}: {value}" for key, value in tally.items()))


if __name__ == "__main__":
    main()
