#!/usr/bin/env python3
"""The host's "get" (kept-alive and a new connection per request) and its settings page's
index, of two builds side by side: the build of the tree now
(build/bench, built and staged as compare.py does) against an earlier staged image.

    BENCH_ONLY=get benchmarks/compare.py && cp -a build/bench/root /tmp/before   # at the old commit
    benchmarks/before_after.py /tmp/before                                       # at the new one

Both hosts serve at once, pinned to the same server CPUs (BENCH_SERVER_CPUS), and wrk runs
against each in turn (A B, then B A), BENCH_REPS times BENCH_SECONDS per figure after one
warm-up run each; the table gives the medians and the median of the ratios. Both read the
same settings file and write to the same log reader. Run as root, like compare.py.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as c  # noqa: E402


class StagedHost(c.Host):
    """A host of a staged image, with its own token, port and upload directory."""

    def __init__(self, root, scratch, name):
        self.port_file = os.path.join(scratch, name + ".port")
        token = os.path.join(scratch, name + ".token")
        argv = [os.path.join(root, "usr/sbin/vexo-webapi"),
                "--modules", os.path.join(root, "usr/lib/vexo-syslogclient/webapi"), "serve",
                "--listen", "127.0.0.1:0", "--port-file", self.port_file,
                "--token-file", token, "--upload-dir", os.path.join(scratch, name + ".uploads"),
                "--web-root", os.path.join(root, "usr/share/vexo-syslogclient/www")]
        self.proc = c.start(name, c.pinned(c.SERVER_CPUS, argv))
        c.wait_for(name + " serving", lambda: os.path.exists(self.port_file))
        with open(self.port_file) as f:
            self.port = int(f.read())
        with open(token) as f:
            self.token = f.read().strip()
        self.conn = c.http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: benchmarks/before_after.py BEFORE_ROOT")
    before_root = os.path.abspath(sys.argv[1])
    for program in ("cmake", "wrk", "taskset"):
        c.need(program)
    c.build()
    scratch = tempfile.mkdtemp(prefix="vexo-before-after-")
    rows = []
    header = c.machine()
    try:
        c.start_log_reader()
        hosts = {"before": StagedHost(before_root, scratch, "before"),
                 "after": StagedHost(c.ROOT, scratch, "after")}
        scripts = {}
        for name, host in hosts.items():
            status, reply = host.request(f"api={c.API}&version=1&method=get",
                                         "application/x-www-form-urlencoded")
            assert status == 200 and b'"success":true' in reply, reply
            for close in (False, True):
                scripts[name, close] = os.path.join(scratch, f"{name}-{close}.lua")
                with open(scripts[name, close], "w") as f:
                    f.write(c.WRK_SCRIPT.format(method="POST", api=c.API, token=host.token,
                                                close=('wrk.headers["Connection"] = "close"'
                                                       if close else "")))

        def run(name, connections, close, page):
            host = hosts[name]
            if page:  # the settings page's index, as a browser asks for it: no token
                return lambda: c.wrk(host.port, None, connections, c.SECONDS,
                                     lambda: [host.pid()], path="/")
            return lambda: c.wrk(host.port, scripts[name, close], connections, c.SECONDS,
                                 lambda: [host.pid()])

        for connections, close, page in ((1, False, False), (16, False, False),
                                         (64, False, False), (16, True, False),
                                         (16, False, True)):
            label = (f"{connections} connection{'s' if connections > 1 else ''}, "
                     + ("new connection per request" if close else "keep-alive"))
            what = "GET /" if page else '"get"'
            c.log(f'{what}, {label}')
            ra, rb = c.alternate(run("after", connections, close, page),
                                 run("before", connections, close, page), c.REPS)
            for key, name, unit, scale in (("rps", "req/s", "k", 1e-3), ("p50", "p50", "ms", 1e3),
                                           ("p99", "p99", "ms", 1e3),
                                           ("cpu_per_request", "CPU per request", "µs", 1e6)):
                a = [r[key] for r in ra]
                b = [r[key] for r in rb]
                rows.append((f'{what} {name}, {label}', f"{c.median(a) * scale:.3g} {unit}",
                             f"{c.median(b) * scale:.3g} {unit}", f"{c.ratio(a, b):.2f}"))
            errors = sum(r["errors"] for r in ra + rb)
            if errors:
                rows.append((f'{what} {label}: non-2xx replies', str(errors), "", ""))
    finally:
        for _, p in reversed(c.started):
            c.stop(p)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"Machine: {header}")
    print(f"Pinning: both hosts on CPUs {c.SERVER_CPUS}, wrk on {c.CLIENT_CPUS}; {c.REPS} "
          f"alternating repetitions of {c.SECONDS} s per figure")
    print()
    print("| what | now | before | ratio |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
