#!/usr/bin/env python3
"""Load roles for bench/soak, each counting exactly the requests that got a whole answer.

  soak_load.py load  --port P --mode keepalive|close|cgi --conns N --seconds S --out F
  soak_load.py idle  --port P --conns N --seconds S --ping S --out F
  soak_load.py burst --port P --conns N --held F --release F --hold-limit S --out F

Every role writes a JSON summary to --out: "answered" maps the request paths' kind
("page" for paths the access log records, "other" for the rest) to the number of requests
answered in full, "unanswered" counts requests sent whose answer did not arrive whole, and
"errors" names what went wrong. A role never gives up a request it has sent when its time
is over: it waits for the answer (up to the socket time-out), so that the number of page
requests answered is the number of records the server wrote for them.

Only 127.0.0.1 is ever connected to; every loop ends by its deadline or its count.
"""

import argparse
import asyncio
import collections
import json
import os
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
IO_TIMEOUT = 30.0  # seconds for one connect, send or receive


class AnswerError(Exception):
    """The answer did not arrive whole or was not the one expected."""


def page_kind(path):
    base = path.split("?", 1)[0]
    return "page" if base.endswith((".htm", ".html", ".qel")) else "other"


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
        raise AnswerError("bad status line %r" % lines[0][:60])
    fields = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            fields[name.strip().lower()] = value.strip()
    return int(parts[1]), fields


class Connection:
    """A blocking client connection that reads answers framed by Content-Length."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=IO_TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise AnswerError("connection closed before the answer was whole")
        self.pending += data

    def request(self, path, keep_alive):
        """Sends one GET; returns (status, body, kept) once the whole answer is in."""
        head = "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: torvid-soak\r\n" % (path, HOST)
        if keep_alive:
            head += "Connection: keep-alive\r\n"
        self.sock.sendall((head + "\r\n").encode("ascii"))
        while b"\r\n\r\n" not in self.pending:
            self._receive()
        raw, _, self.pending = self.pending.partition(b"\r\n\r\n")
        status, fields = parse_head(raw)
        length = fields.get("content-length")
        if length is None or not length.isdigit():
            raise AnswerError("answer without Content-Length")
        length = int(length)
        while len(self.pending) < length:
            self._receive()
        body, self.pending = self.pending[:length], self.pending[length:]
        kept = fields.get("connection", "").lower() == "keep-alive"
        return status, body, kept


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.answered = collections.Counter()
        self.statuses = collections.Counter()
        self.unanswered = 0
        self.connections = 0
        self.errors = collections.Counter()

    def answer(self, path, status):
        with self.lock:
            self.answered[page_kind(path)] += 1
            self.statuses[str(status)] += 1

    def fail(self, sent, error):
        with self.lock:
            if sent:
                self.unanswered += 1
            self.errors[type(error).__name__ + ": " + str(error)[:80]] += 1

    def connected(self):
        with self.lock:
            self.connections += 1

    def summary(self, **more):
        out = {
            "answered": dict(self.answered),
            "statuses": dict(self.statuses),
            "unanswered": self.unanswered,
            "connections": self.connections,
            "errors": dict(self.errors.most_common(10)),
        }
        out.update(more)
        return out


def write_summary(path, summary):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(summary, f)
    os.replace(tmp, path)


# The paths each mode asks for in turn, with what the answer must hold.
def plan(mode, worker):
    if mode == "cgi":
        # A compiled program and a shell script; the query comes back in the body.
        return [("/cgi/hello.exe?w%d" % worker, b"Hello, w%d!" % worker),
                ("/cgi/echo.exe?w%d" % worker, b"echo w%d\n" % worker)]
    return [("/page%d.html" % (worker % 4), b"<!-- soak page -->"),
            ("/docs/guide.htm", b"<!-- soak page -->")]


def load_worker(port, mode, worker, deadline, tally):
    keep_alive = mode != "close"
    paths = plan(mode, worker)
    conn = None
    i = 0
    while time.monotonic() < deadline:
        path, expected = paths[i % len(paths)]
        i += 1
        sent = False
        try:
            if conn is None:
                conn = Connection(port)
                tally.connected()
            sent = True
            status, body, kept = conn.request(path, keep_alive)
        except (OSError, AnswerError) as error:
            tally.fail(sent, error)
            if conn is not None:
                conn.close()
            conn = None
            time.sleep(0.05)
            continue
        tally.answer(path, status)
        if status != 200 or expected not in body:
            tally.fail(False, AnswerError("status %d or another body for %s" % (status, path)))
        if not kept:
            conn.close()
            conn = None
    if conn is not None:
        conn.close()


def run_load(args):
    tally = Tally()
    deadline = time.monotonic() + args.seconds
    workers = [threading.Thread(target=load_worker, args=(args.port, args.mode, w, deadline, tally))
               for w in range(args.conns)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    write_summary(args.out, tally.summary(mode=args.mode))


def run_idle(args):
    """Connections that stay open, each asking for a page now and then."""
    tally = Tally()
    conns = []
    deadline = time.monotonic() + args.seconds
    path = "/page0.html"

    def ask(index):
        sent = False
        try:
            if conns[index] is None:
                conns[index] = Connection(args.port)
                tally.connected()
            sent = True
            status, _, kept = conns[index].request(path, True)
        except (OSError, AnswerError) as error:
            tally.fail(sent, error)
            if conns[index] is not None:
                conns[index].close()
            conns[index] = None
            return
        tally.answer(path, status)
        if status != 200 or not kept:
            tally.fail(False, AnswerError("status %d, kept %s on an idle connection" % (status, kept)))
            if not kept:
                conns[index].close()
                conns[index] = None

    conns.extend([None] * args.conns)
    next_ping = time.monotonic()
    while time.monotonic() < deadline:
        if time.monotonic() >= next_ping:
            for index in range(args.conns):
                ask(index)
            next_ping = time.monotonic() + args.ping
        time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
    open_at_end = sum(1 for c in conns if c is not None)
    for c in conns:
        if c is not None:
            c.close()
    write_summary(args.out, tally.summary(open_at_end=open_at_end))


async def burst_one(port, index, gate, tally, held):
    """Opens one connection, asks for a page on it and keeps it open."""
    path = "/page%d.html" % (index % 4)
    async with gate:
        sent = False
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), IO_TIMEOUT)
            tally.connected()
            writer.write(("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: torvid-soak\r\n"
                          "Connection: keep-alive\r\n\r\n" % (path, HOST)).encode("ascii"))
            sent = True
            await asyncio.wait_for(writer.drain(), IO_TIMEOUT)
            raw = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), IO_TIMEOUT)
            status, fields = parse_head(raw[:-4])
            length = int(fields.get("content-length", "-1"))
            if length < 0:
                raise AnswerError("answer without Content-Length")
            await asyncio.wait_for(reader.readexactly(length), IO_TIMEOUT)
            tally.answer(path, status)
            if fields.get("connection", "").lower() != "keep-alive":
                raise AnswerError("a burst connection was not kept")
            held.append(writer)
        except (OSError, AnswerError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError, ValueError) as error:
            if isinstance(error, AnswerError) and "not kept" in str(error):
                sent = False
            tally.fail(sent, error)
            if writer is not None:
                writer.close()


async def burst(args):
    tally = Tally()
    held = []
    # A bounded number of handshakes at a time, so the listen queue never overflows.
    gate = asyncio.Semaphore(200)
    started = time.monotonic()
    await asyncio.gather(*(burst_one(args.port, i, gate, tally, held) for i in range(args.conns)))
    opened_in = time.monotonic() - started
    with open(args.held, "w") as f:
        f.write("%d\n" % len(held))
    # Held until the caller has measured the server, or the hold limit has passed.
    limit = time.monotonic() + args.hold_limit
    while not os.path.exists(args.release) and time.monotonic() < limit:
        await asyncio.sleep(0.1)
    for writer in held:
        writer.close()
    await asyncio.gather(*(w.wait_closed() for w in held), return_exceptions=True)
    write_summary(args.out, tally.summary(held=len(held), opened_in=round(opened_in, 2)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="role", required=True)
    load = sub.add_parser("load")
    load.add_argument("--mode", choices=["keepalive", "close", "cgi"], required=True)
    load.add_argument("--conns", type=int, required=True)
    load.add_argument("--seconds", type=float, required=True)
    idle = sub.add_parser("idle")
    idle.add_argument("--conns", type=int, required=True)
    idle.add_argument("--seconds", type=float, required=True)
    idle.add_argument("--ping", type=float, required=True)
    burst_parser = sub.add_parser("burst")
    burst_parser.add_argument("--conns", type=int, required=True)
    burst_parser.add_argument("--held", required=True)
    burst_parser.add_argument("--release", required=True)
    burst_parser.add_argument("--hold-limit", type=float, required=True)
    for p in (load, idle, burst_parser):
        p.add_argument("--port", type=int, required=True)
        p.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.role == "load":
        run_load(args)
    elif args.role == "idle":
        run_idle(args)
    else:
        asyncio.run(burst(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
