#!/usr/bin/env python3
"""Two builds side by side: the build of the tree now (build/bench, built and staged as
compare.py does) against an earlier staged image. Groups of rows (BENCH_ONLY, comma-separated;
all when unset): "get" (kept-alive and a new connection per request, and the settings page's
index), "set" (save, check and restart through the host), "upload" (a CA file through the
host) and "test" (one-shot `vexo-webapi call` and through the host, over TCP and TLS).

    BENCH_ONLY=get benchmarks/compare.py && cp -a build/bench/root /tmp/before   # at the old commit
    benchmarks/before_after.py /tmp/before                                       # at the new one

Both hosts serve at once, pinned to the same server CPUs (BENCH_SERVER_CPUS), and each figure
runs against each in turn (A B, then B A): wrk BENCH_REPS times BENCH_SECONDS, one-shot
requests BENCH_RUNS times, after one warm-up run each; the table gives the medians and the
median of the ratios. Both write to the same log reader; each runs its own image's module,
settings and forwarding instance (an image staged under another root has its own). Run as
root, like compare.py.
"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as c  # noqa: E402


class StagedHost(c.Host):
    """A host of a staged image, with its own token, port and upload directory."""

    def __init__(self, root, scratch, name):
        self.root = root
        self.port_file = os.path.join(scratch, name + ".port")
        token = os.path.join(scratch, name + ".token")
        argv = [os.path.join(root, "usr/sbin/vexo-webapi"),
                "--modules", os.path.join(root, "usr/lib/vexo-syslogclient/webapi"), "serve",
                "--listen", "127.0.0.1:0", "--port-file", self.port_file, "--threads", str(c.THREADS),
                "--token-file", token, "--upload-dir", os.path.join(scratch, name + ".uploads"),
                "--web-root", os.path.join(root, "usr/share/vexo-syslogclient/www")]
        self.proc = c.start(name, c.pinned(c.SERVER_CPUS, argv))
        c.wait_for(name + " serving", lambda: os.path.exists(self.port_file))
        with open(self.port_file) as f:
            self.port = int(f.read())
        with open(token) as f:
            self.token = f.read().strip()
        self.conn = c.http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)


def timed_call(host, method, params, api=c.API):
    def run():
        t0 = time.perf_counter()
        reply = host.call(method, params, api)
        assert reply.get("success"), reply
        return time.perf_counter() - t0
    return run


def one_shot(rows, label, a, b):
    c.log(label)
    ra, rb = c.alternate(a, b, c.RUNS)
    rows.append((label, f"{c.median(ra) * 1e3:.1f} ms", f"{c.median(rb) * 1e3:.1f} ms",
                 f"{c.ratio(ra, rb):.2f}"))


def bench_get(hosts, scratch, rows):
    scripts = {}
    replies = set()
    for host in hosts.values():
        c.store_get_settings(host)
    for name, host in hosts.items():
        status, reply = host.request(f"api={c.API}&version=1&method=get",
                                     "application/x-www-form-urlencoded")
        assert status == 200 and b'"success":true' in reply, reply
        replies.add(reply)
        for close in (False, True):
            scripts[name, close] = os.path.join(scratch, f"{name}-{close}.lua")
            with open(scripts[name, close], "w") as f:
                f.write(c.WRK_SCRIPT.format(method="POST", api=c.API, token=host.token,
                                            close=('wrk.headers["Connection"] = "close"'
                                                   if close else "")))

    assert len(replies) == 1, replies  # the same bytes from both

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


def bench_set(hosts, receiver_port, rows):
    params = {"enable": True, "server": "127.0.0.1", "port": receiver_port, "protocol": "tcp",
              "format": "ietf", "level_filter": "err,warning",
              "app_filter": {"vault": True, "offsite": True}}
    for host in hosts.values():
        assert host.call("set", params).get("success")
    c.log('"set"')
    ra, rb = c.alternate(timed_call(hosts["after"], "set", params),
                         timed_call(hosts["before"], "set", params), max(c.REPS * 3, 9))
    rows.append(('"set" over HTTP (save, check, restart until ready)',
                 f"{c.median(ra) * 1e3:.1f} ms", f"{c.median(rb) * 1e3:.1f} ms",
                 f"{c.ratio(ra, rb):.2f}"))


def bench_upload(hosts, pki, rows):
    body, content_type = c.upload_request(pki)

    def via(host):
        def run():
            t0 = time.perf_counter()
            status, reply = host.request(body, content_type)
            assert status == 200 and b'"success":true' in reply, reply
            return time.perf_counter() - t0
        return run
    one_shot(rows, '"upload" over HTTP', via(hosts["after"]), via(hosts["before"]))


def bench_test(hosts, pki, tcp_port, rows):
    tls_port = c.start_tls_server(pki)

    def params(port, ssl):
        return {"enable": True, "server": "127.0.0.1", "port": port, "protocol": "tcp",
                "ssl": ssl, "format": "ietf", "server_type": "ip"}

    def call(host, port, ssl):
        argv = [os.path.join(host.root, "usr/sbin/vexo-webapi"), "call", c.API, "1", "test",
                json.dumps(params(port, ssl))]

        def run():
            elapsed, rc = c.timed(argv)
            assert rc == 0, "test failed"
            return elapsed
        return run
    for transport, port, ssl in (("TCP", tcp_port, False), ("TLS", tls_port, True)):
        one_shot(rows, f'"test" {transport}, one-shot `vexo-webapi call`',
                 call(hosts["after"], port, ssl), call(hosts["before"], port, ssl))
        one_shot(rows, f'"test" {transport} over HTTP (host already running)',
                 timed_call(hosts["after"], "test", params(port, ssl)),
                 timed_call(hosts["before"], "test", params(port, ssl)))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: benchmarks/before_after.py BEFORE_ROOT")
    before_root = os.path.abspath(sys.argv[1])
    for program in ("cmake", "wrk", "taskset", "openssl"):
        c.need(program)
    c.build()
    scratch = tempfile.mkdtemp(prefix="vexo-before-after-")
    rows = []
    header = c.machine()
    hosts = {}
    try:
        # Each image's host logs to its own root's socket: both have a reader, or the one
        # without would skip the access log's cost.
        c.start_log_reader()
        c.start_log_reader(before_root)
        receiver = c.start_tcp_receiver()
        hosts = {"before": StagedHost(before_root, scratch, "before"),
                 "after": StagedHost(c.ROOT, scratch, "after")}
        pki = c.make_certs(scratch)
        for host in hosts.values():
            c.install_ca(host, pki)  # TLS "test" needs it
        if c.wanted("get"):
            bench_get(hosts, scratch, rows)
        if c.wanted("set"):
            bench_set(hosts, receiver, rows)
        if c.wanted("upload"):
            bench_upload(hosts, pki, rows)
        if c.wanted("test"):
            bench_test(hosts, pki, receiver, rows)
        for host in hosts.values():
            host.call("set", {"enable": False})
    finally:
        # Each image's forwarding instance ("set" started it) is stopped by its own service.
        c.clean_up(scratch, [os.path.join(host.root, "usr/sbin/vexo-syslogctl")
                             for host in hosts.values()])
    c.print_report(header, f"both hosts on CPUs {c.SERVER_CPUS}, wrk on {c.CLIENT_CPUS}; "
                   f"{c.REPS} alternating repetitions of {c.SECONDS} s per wrk figure, {c.RUNS} "
                   f"of each one-shot request", ("what", "now", "before", "ratio"), rows)


if __name__ == "__main__":
    main()
