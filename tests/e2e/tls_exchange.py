#!/usr/bin/env python3
"""Sends standard input over TLS to 127.0.0.1:PORT and writes what comes back to standard
output until the server ends the stream (or 10 seconds pass without a byte). The test CA is
the only one trusted and the server must be localhost. Status 2 and the reason on standard
error when the handshake fails.

    tls_exchange.py PORT CA-FILE [--tls1.2] [--alpn] [--records | --halves]

With --records, standard input is split at each NUL byte and each piece goes out as a
record of its own, right after the one before; an empty piece (two NULs) is a pause of
1.5 seconds instead, long enough for the server to put the connection back to wait.
With --halves, each piece goes out as a record of its own too, the record's first half,
then after 0.3 seconds its second: the server reads a record that has not come whole.
"""
import socket
import ssl
import sys
import time

port, ca = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=ca)
if "--tls1.2" in sys.argv:
    context.maximum_version = ssl.TLSVersion.TLSv1_2
if "--alpn" in sys.argv:
    context.set_alpn_protocols(["h2", "http/1.1"])
request = sys.stdin.buffer.read()


def in_halves(raw):
    """The exchange of --halves, through memory BIOs, so that each record's bytes can be
    sent in two parts."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")

    def take():  # more of the server's bytes; False at its end
        data = raw.recv(65536)
        incoming.write(data)
        return bool(data)

    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            raw.sendall(outgoing.read())
            if not take():
                print("the server ended the handshake", file=sys.stderr)
                sys.exit(2)
    raw.sendall(outgoing.read())
    print(tls.version(), tls.selected_alpn_protocol(), file=sys.stderr)
    for piece in request.split(b"\0"):
        tls.write(piece)
        record = outgoing.read()
        raw.sendall(record[: len(record) // 2])
        time.sleep(0.3)
        raw.sendall(record[len(record) // 2 :])
    try:
        while True:
            try:
                data = tls.read(65536)
                if not data:  # the server's close_notify
                    break
                sys.stdout.buffer.write(data)
            except ssl.SSLWantReadError:
                if not take():
                    break
    except ssl.SSLZeroReturnError:
        pass
    except socket.timeout:
        print("timeout", file=sys.stderr)
    except (ssl.SSLError, OSError) as e:
        print("ended:", e, file=sys.stderr)


with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
    if "--halves" in sys.argv:
        in_halves(raw)
        sys.exit(0)
    try:
        tls = context.wrap_socket(raw, server_hostname="localhost")
    except (ssl.SSLError, OSError) as e:
        print(e, file=sys.stderr)
        sys.exit(2)
    print(tls.version(), tls.selected_alpn_protocol(), file=sys.stderr)
    if "--records" in sys.argv:
        for piece in request.split(b"\0"):
            if piece:
                tls.sendall(piece)
            else:
                time.sleep(1.5)
    else:
        tls.sendall(request)
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                break
            sys.stdout.buffer.write(data)
    except socket.timeout:
        print("timeout", file=sys.stderr)
    except (ssl.SSLError, OSError) as e:
        print("ended:", e, file=sys.stderr)
