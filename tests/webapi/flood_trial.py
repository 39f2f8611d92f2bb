#!/usr/bin/env python3
"""A full-size flood trial against a host with its default connection limits.

Starts PROGRAM (vexo-webapi) with the test module MODULE on a loopback port, opens TOTAL
connections spread over the SOURCES (loopback addresses) that are idle, drip headers, or
drip a body after whole headers with the token (KIND: idle, headers or body), reopens each
one the host closes and drips a byte on each every 100 ms, and meanwhile sends 40 requests
from a fresh address (127.0.9.9) and 40 from the first source, each bounded by 1 s. Prints
how many of each were answered and how many connections the host closed. The host is
stopped by its pid; everything stays on loopback and in a scratch directory.

  tests/webapi/flood_trial.py build/default/platform/webapi/vexo-webapi \\
      build/default/tests/webapi/Test.Host.host.so 127.0.0.2,127.0.0.3,127.0.0.4 2500 idle
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def main():
    if len(sys.argv) != 6 or sys.argv[5] not in ("idle", "headers", "body", "closing"):
        sys.exit(__doc__)
    program, module, sources, total, kind = sys.argv[1:]
    sources, total = sources.split(","), int(total)
    scratch = tempfile.mkdtemp(prefix="flood.")
    limits = ["--connections-per-address", "4"] if kind == "closing" else []
    host = subprocess.Popen(
        [program, "serve", "--module", module, "--listen", "127.0.0.1:0",
         "--port-file", scratch + "/port", "--token-file", scratch + "/token",
         "--upload-dir", scratch + "/uploads", "--client-ca-dir", scratch + "/ca"] + limits,
        stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not (os.path.exists(scratch + "/port") and
                   open(scratch + "/port").read().endswith("\n")):
            if time.monotonic() > deadline or host.poll() is not None:
                sys.exit("the host did not start")
            time.sleep(0.01)
        port = int(open(scratch + "/port").read())
        if kind == "closing":
            closing(port)
            return
        token = open(scratch + "/token").read().strip().encode()
        head = b"POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        opening = {"idle": b"", "headers": head + b"X-Slow: ",
                   "body": head + b"Authorization: Bearer " + token +
                   b"\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"}[kind]

        def connect(source):
            s = socket.socket()
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            if opening:
                s.send(opening)
            return s

        crowd = [[sources[i % len(sources)], None] for i in range(total)]
        for c in crowd:
            c[1] = connect(c[0])
        stop = threading.Event()
        closed = [0]

        def flood():
            while not stop.is_set():
                for c in crowd:
                    try:
                        if c[1].recv(1) != b"":
                            continue
                    except BlockingIOError:
                        if opening:
                            try:
                                c[1].send(b"a")
                            except OSError:
                                pass
                        continue
                    except OSError:
                        pass
                    c[1].close()
                    closed[0] += 1
                    c[1] = connect(c[0])
                time.sleep(0.1)

        runner = threading.Thread(target=flood)
        runner.start()
        time.sleep(1)

        def answered(source):
            body = b"api=Test.Host&version=1&method=echo"
            s = socket.socket()
            s.bind((source, 0))
            s.settimeout(1.0)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(head + b"Authorization: Bearer " + token +
                          b"\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(body) + body)
                return s.recv(4096).startswith(b"HTTP/1.1 200")
            except OSError:
                return False
            finally:
                s.close()

        fresh = flooding = 0
        for _ in range(40):
            fresh += answered("127.0.9.9")
            flooding += answered(sources[0])
            time.sleep(0.05)
        stop.set()
        runner.join()
        print("%s, %d from %d address(es): fresh %d/40, flooding %d/40 answered within 1 s; "
              "%d connections closed by the host" % (kind, total, len(sources), fresh, flooding,
                                                     closed[0]))
    finally:
        host.terminate()
        host.wait(30)
        shutil.rmtree(scratch, ignore_errors=True)


def closing(port):
    times = []
    for _ in range(200):
        old = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
        time.sleep(0.002)  # not a wait for the host: the four are older than the fifth
        start = time.monotonic()
        new = socket.create_connection(("127.0.0.1", port))
        ready, _, _ = select.select(old, [], [], 5)
        end = time.monotonic()
        if not ready or ready[0].recv(1) != b"":
            sys.exit("no old connection was closed for the new one")
        times.append((end - start) * 1000)
        for s in old + [new]:
            s.close()
    times.sort()
    print("an old connection closed for a new one: median %.2f ms, at most %.2f ms (200 rounds)"
          % (times[100], times[-1]))


if __name__ == "__main__":
    main()
