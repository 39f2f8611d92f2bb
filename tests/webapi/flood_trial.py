#!/usr/bin/env python3
"""Full-size flood trials against a host with its default connection limits.

Each trial starts PROGRAM (vexo-webapi) with the test module MODULE on a loopback port, opens
TOTAL connections spread over the SOURCES (loopback addresses) that are idle, drip headers, or
drip a body after whole headers with the token (KIND: idle, headers or body), reopens each
one the host closes and drips a byte on each every 100 ms, and meanwhile sends 80 requests
from a fresh address (127.0.9.9) and 80 from the first source, each bounded by 1 s. It prints
how many of each were answered and how many connections the host closed. The host is
stopped by its pid; everything stays on loopback and in a scratch directory.

  flood_trial.py PROGRAM MODULE                    every row of ROWS below
  flood_trial.py PROGRAM MODULE ROW...             the rows named, such as body-16x200
  flood_trial.py PROGRAM MODULE SOURCES TOTAL KIND one trial of your own
  flood_trial.py PROGRAM MODULE 127.0.0.2 0 closing
                                                   how soon an old connection is closed for a
                                                   new one (four kept per address, 200 rounds)

The exit status is 1 when a request of a trial went unanswered.

  tests/webapi/flood_trial.py build/default/platform/webapi/vexo-webapi \\
      build/default/tests/webapi/Test.Host.host.so body-16x200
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


REQUESTS = 80


def sources(count):
    return ",".join("127.0.0.%d" % (2 + i) for i in range(count))


# The floods that once locked clients out, and body drippers spread so that no address is
# over its own limit (512) while all are over the limit in all (2048).
ROWS = [
    ("idle-1x2500", sources(1), 2500, "idle"),
    ("headers-1x2500", sources(1), 2500, "headers"),
    ("idle-3x2500", sources(3), 2500, "idle"),
    ("headers-3x2500", sources(3), 2500, "headers"),
    ("idle-8x2500", sources(8), 2500, "idle"),
    ("headers-8x2500", sources(8), 2500, "headers"),
    ("body-3x2500", sources(3), 2500, "body"),
    ("body-16x200", sources(16), 3200, "body"),
    ("body-8x313", sources(8), 2504, "body"),
]


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    program, module, rest = args[0], args[1], args[2:]
    rows = {name: (srcs, total, kind) for name, srcs, total, kind in ROWS}
    if len(rest) == 3 and rest[2] in ("idle", "headers", "body", "closing") and \
            rest[1].isdigit():
        trials = [(rest[0], int(rest[1]), rest[2])]
    elif all(name in rows for name in rest):
        trials = [rows[name] for name in (rest or [name for name, _, _, _ in ROWS])]
    else:
        sys.exit(__doc__)
    complete = True
    for srcs, total, kind in trials:
        complete = trial(program, module, srcs.split(","), total, kind) and complete
    sys.exit(0 if complete else 1)


def trial(program, module, sources, total, kind):
    """Runs one trial; True when every request was answered."""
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
            return True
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
        for _ in range(REQUESTS):
            fresh += answered("127.0.9.9")
            flooding += answered(sources[0])
            time.sleep(0.05)
        stop.set()
        runner.join()
        for c in crowd:
            c[1].close()
        print("%s, %d from %d address(es): fresh %d/%d, flooding %d/%d answered within 1 s; "
              "%d connections closed by the host" % (kind, total, len(sources), fresh, REQUESTS,
                                                     flooding, REQUESTS, closed[0]))
        sys.stdout.flush()
        return fresh == REQUESTS and flooding == REQUESTS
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
