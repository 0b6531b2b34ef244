#!/usr/bin/env python3
"""Three Torvid instances on loopback ports behind HAProxy, which forwards with the PROXY
protocol (v2) and checks each instance's health. Clients on 127.0.0.2 and 127.0.0.3 send a
few thousand requests while each instance in turn drains (SIGTERM) and starts again: a
rolling restart. Passes when no request failed at a client, every access record on any
instance names the address of the client that made the request, and every instance
exited with status 0.

    rolling_restart.py TORVID_BINARY [HAPROXY_BINARY]

Bounded in time; ends only the processes it started, by their process ids."""

import http.client
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = ("127.0.0.2", "127.0.0.3")
WORKERS_PER_CLIENT = 2
MIN_REQUESTS = 3000
DEADLINE_S = 150
DRAIN_MS = 5000
PAGE = b"<p>" + b"cluster " * 200 + b"</p>\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Instance:
    def __init__(self, binary, root, folder, port):
        self.binary, self.root, self.port = binary, root, port
        self.logs = os.path.join(folder, "logs")
        os.makedirs(self.logs)
        self.errors = os.path.join(folder, "stderr")
        self.process = None
        self.exits = []

    def start(self):
        env = dict(os.environ, TORVID_TRUSTED_PROXIES="127.0.0.1", TORVID_PROXY_PROTOCOL="1",
                   TORVID_DRAIN_MS=str(DRAIN_MS), TORVID_HTML_CHARSET="utf-8")
        self.process = subprocess.Popen(
            [self.binary, self.root, str(self.port), "127.0.0.1", self.logs],
            env=env, stdout=subprocess.PIPE, stderr=open(self.errors, "ab"))
        line = self.process.stdout.readline().decode(errors="replace")
        if " listening on " not in line:
            with open(self.errors, "rb") as f:
                raise RuntimeError("instance on port %d did not start: %r %r" %
                                   (self.port, line, f.read(2000)))

    def drain(self, limit_s):
        """SIGTERM, then the exit status (None when it had to be killed)."""
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=limit_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        self.exits.append(status)
        return status

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def haproxy_config(front, ports, stats):
    servers = "\n".join("    server t%d 127.0.0.1:%d check" % (i, p) for i, p in enumerate(ports))
    return """global
    maxconn 2000
    stats socket %s level user
defaults
    mode http
    timeout connect 2s
    timeout client 20s
    timeout server 20s
    # A request whose connection was refused (an instance that has begun to drain, before
    # its failed health check takes it out) is sent again, to another instance; so is one
    # sent on a kept connection just as the drain closed it (the race every keep-alive
    # close has; the requests are GETs). A request that reached an instance and got no
    # whole answer is not retried: a timeout or a cut answer fails the test.
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response
frontend front
    bind 127.0.0.1:%d
    default_backend torvid
backend torvid
    balance roundrobin
    option httpchk GET /health.txt
    http-check expect status 200
    default-server inter 200ms fall 1 rise 2 send-proxy-v2 check-send-proxy
%s
""" % (stats, front, servers)


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = {c: 0 for c in CLIENTS}
        self.failed = []

    def total(self):
        with self.lock:
            return sum(self.ok.values())


def worker(client, front, stop, counts):
    connection = None
    n = 0
    while not stop.is_set():
        n += 1
        try:
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", front, timeout=20,
                                                        source_address=(client, 0))
            connection.request("GET", "/page.html?n=%d" % n,
                               headers={"User-Agent": "from-" + client})
            response = connection.getresponse()
            body = response.read()
            if response.status != 200 or body != PAGE:
                raise RuntimeError("status %d, %d bytes" % (response.status, len(body)))
            with counts.lock:
                counts.ok[client] += 1
            if response.getheader("Connection", "").lower() == "close":
                connection.close()
                connection = None
        except Exception as e:  # noqa: BLE001 - every failure is one failed request
            with counts.lock:
                counts.failed.append("%s #%d: %r" % (client, n, e))
            if connection is not None:
                connection.close()
            connection = None
    if connection is not None:
        connection.close()


def balancer_retries(stats):
    """HAProxy's count of requests it sent again (retries, redispatches) for the backend."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(stats)
            s.sendall(b"show stat\n")
            text = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                text += piece
    except OSError:
        return None
    lines = text.decode(errors="replace").splitlines()
    names = lines[0].lstrip("# ").split(",")
    for line in lines[1:]:
        row = dict(zip(names, line.split(",")))
        if row.get("pxname") == "torvid" and row.get("svname") == "BACKEND":
            return int(row.get("wretr") or 0) + int(row.get("wredis") or 0)
    return None


def wait_until(condition, limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def reachable(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def log_records(instances, name="access_log"):
    records = []
    for instance in instances:
        path = os.path.join(instance.logs, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                records += [line for line in f.read().split(b"\r\n") if line]
    return records


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    haproxy = sys.argv[2] if len(sys.argv) > 2 else "haproxy"
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="torvid_cluster_") as folder:
        root = os.path.join(folder, "www")
        os.makedirs(root)
        with open(os.path.join(root, "page.html"), "wb") as f:
            f.write(PAGE)
        with open(os.path.join(root, "health.txt"), "wb") as f:
            f.write(b"ok\n")
        instances = [Instance(binary, root, os.path.join(folder, "t%d" % i), free_port())
                     for i in range(3)]
        front = free_port()
        config = os.path.join(folder, "haproxy.cfg")
        stats = os.path.join(folder, "haproxy.sock")
        with open(config, "w") as f:
            f.write(haproxy_config(front, [i.port for i in instances], stats))
        retried = None
        balancer = None
        stop = threading.Event()
        threads = []
        counts = Counts()
        try:
            for instance in instances:
                instance.start()
            balancer = subprocess.Popen([haproxy, "-f", config, "-db"],
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(folder, "haproxy.err"), "ab"))
            if not wait_until(lambda: reachable(front), 10):
                raise RuntimeError("haproxy did not start")
            time.sleep(1)  # every instance checked healthy
            for client in CLIENTS:
                for _ in range(WORKERS_PER_CLIENT):
                    t = threading.Thread(target=worker, args=(client, front, stop, counts))
                    t.start()
                    threads.append(t)
            # The rolling restart: each instance drains, exits and starts again, and is
            # back in the balancer's pool before the next one drains.
            for instance in instances:
                time.sleep(1)
                instance.drain(DRAIN_MS / 1000 + 15)
                instance.start()
                time.sleep(1)
            wait_until(lambda: counts.total() >= MIN_REQUESTS,
                       max(1, DEADLINE_S - 30 - (time.monotonic() - started)))
        finally:
            stop.set()
            for t in threads:
                t.join(30)
            for instance in instances:
                if instance.process is not None and instance.process.poll() is None:
                    instance.drain(DRAIN_MS / 1000 + 15)
            if balancer is not None:
                retried = balancer_retries(stats)
                balancer.send_signal(signal.SIGTERM)
                try:
                    balancer.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    balancer.kill()
                    balancer.wait()
            for instance in instances:
                instance.kill()

        records = log_records(instances)
        errors = log_records(instances, "error_log")
        wrong = []
        per_client = {c: 0 for c in CLIENTS}
        for record in records:
            fields = record.decode(errors="replace").split(";")
            # time;connections;client;method;path;user-agent;status;length
            client, agent = fields[2], fields[5]
            if agent != "from-" + client:
                wrong.append(record)
            elif client in per_client:
                per_client[client] += 1
        exits = [s for instance in instances for s in instance.exits]
        requests = sum(counts.ok.values()) + len(counts.failed)
        print("cluster: %d requests (%s), %d failed; %d access records (%s), %d naming "
              "another address; %d error-log lines; %s sent again by the balancer; instance exits %s; %.1f s" %
              (requests, ", ".join("%s: %d" % kv for kv in counts.ok.items()),
               len(counts.failed), len(records),
               ", ".join("%s: %d" % kv for kv in per_client.items()), len(wrong), len(errors), retried, exits,
               time.monotonic() - started))
        for line in counts.failed[:10]:
            print("  failed: " + line)
        for record in wrong[:10]:
            print("  record: %r" % record)
        for record in errors[:10]:
            print("  error_log: %r" % record)
        passed = (not counts.failed and not wrong and len(exits) == 6 and
                  all(s == 0 for s in exits) and requests >= MIN_REQUESTS and
                  all(per_client[c] >= counts.ok[c] for c in CLIENTS))
        return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
