#!/usr/bin/env python3
"""Sends standard input over TLS to 127.0.0.1:PORT and writes what comes back to standard
output until the server ends the stream (or 10 seconds pass without a byte). The test CA is
the only one trusted and the server must be localhost. Status 2 and the reason on standard
error when the handshake fails.

    tls_exchange.py PORT CA-FILE [--tls1.2] [--alpn] [--records]

With --records, standard input is split at each NUL byte and each piece goes out as a
record of its own, right after the one before; an empty piece (two NULs) is a pause of
1.5 seconds instead, long enough for the server to put the connection back to wait.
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
with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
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
