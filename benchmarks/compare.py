#!/usr/bin/env python3
"""Side-by-side benchmarks of the host and module against the tools users would pick instead.

Run by hand from the repository (never by the test run):

    scripts/bootstrap --bench      # wrk, nginx-light and python3 beside the build packages
    benchmarks/compare.py          # builds build/bench, stages build/bench/root, prints a table

Needs: what scripts/bootstrap installs (cmake, rsyslogd, openssl, logger) and its --bench
extras (wrk, nginx-light, python3). Installs nothing itself. Everything runs on 127.0.0.1
under build/bench (its own root: the host's settings, forwarding instance and log socket are
there); every process it starts is stopped by its pid. "get" has two anchors: nginx set up as
a site serving a fixed file (open_file_cache, no internal redirect, an access log like the
host's) and the bare library (bare_library.c, built by the benchmark build): libmicrohttpd
with the host's threads, limits and memory answering the same reply with nothing else.

Each comparison runs both sides in turn, A B then B A, several times (BENCH_REPS, default 3;
one-shot commands BENCH_RUNS times, default 20), and prints the medians and the median of
the pairwise ratios, so load from other work on the machine hits both sides alike. The
servers (the host and its forwarding instance, nginx, the reference rsyslogd) are pinned to
BENCH_SERVER_CPUS (default 1-4) with one worker per CPU each (the host's --threads, nginx's
worker_processes, the bare library's threads), the access log's reader to BENCH_LOG_CPUS
(default 9), wrk, the record senders and receivers to BENCH_CLIENT_CPUS (default 5-8) with
taskset. Each "get" figure says how many of its cores each side used and what bound its
rate: a side that used less than 0.9 of its cores was held back by wrk or by the round
trips, and where one of a pair was, the ratio of requests per second is replaced by the
inverse ratio of CPU per request (marked so). The reader counts the access-log records it
gets, and the table says how many requests had none. "https" rows: "get" over TLS against
nginx serving TLS itself with the host's own certificate and key; BENCH_SECONDS (default 5) per wrk run, BENCH_RSS_REQUESTS
(default 1000000) for the memory figure, BENCH_RECORDS (default 200000) records per
forwarding run from BENCH_SENDERS (default 2) senders; BENCH_ONLY (say "set,get") runs only
those groups of rows. docs/benchmarks.md has a run.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "bench")
ROOT = os.path.join(BUILD, "root")
HOST = os.path.join(ROOT, "usr/sbin/vexo-webapi")
BARE = os.path.join(BUILD, "benchmarks", "bare_library")  # built beside the host, not staged
LOG_READER = os.path.join(BUILD, "benchmarks", "log_reader")  # benchmarks/log_reader.c
OPENSSL_LINK = os.path.join(ROOT, "usr/vexo/bin/openssl")
SYSLOGCTL = os.path.join(ROOT, "usr/sbin/vexo-syslogctl")
SERVER_CPUS = os.environ.get("BENCH_SERVER_CPUS", "1-4")
CLIENT_CPUS = os.environ.get("BENCH_CLIENT_CPUS", "5-8")
# The access log's reader, as the device's system logger: a core of its own, so that it is
# neither starved by nor steals from the servers it reads.
LOG_CPUS = os.environ.get("BENCH_LOG_CPUS", "9")
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
REPS = int(os.environ.get("BENCH_REPS", "3"))
RUNS = int(os.environ.get("BENCH_RUNS", "20"))
RSS_REQUESTS = int(os.environ.get("BENCH_RSS_REQUESTS", "1000000"))
# BENCH_ONLY: the groups of rows to run, comma-separated (set, get, https, rss, upload,
# status, test, forwarding; rss needs get); all of them when unset.
ONLY = set(filter(None, os.environ.get("BENCH_ONLY", "").split(",")))


def wanted(group):
    return not ONLY or group in ONLY


def cpu_count(cpus):
    """How many CPUs a taskset list ("8-10,12") names."""
    count = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


SERVER_CORES = cpu_count(SERVER_CPUS)
CLIENT_CORES = cpu_count(CLIENT_CPUS)
# The host's workers, nginx's worker processes and the bare library's threads: one per core
# given to the servers, as nginx's users set worker_processes to the cores it has.
THREADS = SERVER_CORES
# A side is saturated when it used at least this share of the cores it was given; below it,
# its requests per second say how fast the load generator (or the round trip) went, not it.
SATURATED = 0.9
CONNECTION_MEMORY = 32 * 1024  # the host's per-connection memory, given to the bare library
API = "VEXO.Core.SyslogClient"

started = []  # (label, Popen) of every process started here, stopped at the end by pid


def log(text):
    print(text, file=sys.stderr, flush=True)


def need(program):
    if shutil.which(program) is None:
        sys.exit(f"compare.py: {program} is missing; run scripts/bootstrap --bench as root")


def start(label, argv, **kw):
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.DEVNULL)
    p = subprocess.Popen(argv, **kw)
    started.append((label, p))
    return p


def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def wait_for(what, condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    sys.exit(f"compare.py: {what} did not happen within {timeout} s")


def pinned(cpus, argv):
    return ["taskset", "-c", cpus] + argv


def cpu_seconds(pids):
    """User plus system time of the processes, in seconds (clock ticks of /proc)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except OSError:
                pass
    return out


def alive(pid):
    """Whether `pid` still runs: a daemon that has exited stays a zombie until init reaps
    it, which can take seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def rss_kib(pid, field="VmRSS"):
    """Resident memory of `pid` in KiB (VmHWM: its peak so far)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def median(values):
    return statistics.median(values) if values else float("nan")


def timed(argv, **kw):
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.DEVNULL)
    t0 = time.perf_counter()
    rc = subprocess.run(argv, **kw).returncode
    return time.perf_counter() - t0, rc


def alternate(a, b, runs):
    """Runs a() and b() in turn, A B then B A, after one warm-up run of each; returns their
    lists of results."""
    a()
    b()
    ra, rb = [], []
    for i in range(runs):
        if i % 2 == 0:
            ra.append(a())
            rb.append(b())
        else:
            rb.append(b())
            ra.append(a())
    return ra, rb


def rotate(runners, runs):
    """Runs every runner in turn, in one order then the reverse, after one warm-up run of
    each; returns their lists of results."""
    for run in runners:
        run()
    results = [[] for _ in runners]
    for i in range(runs):
        order = list(range(len(runners)))
        if i % 2:
            order.reverse()
        for k in order:
            results[k].append(runners[k]())
    return results


def ratio(ra, rb):
    return median([x / y for x, y in zip(ra, rb) if y > 0])


# ---- the sandbox --------------------------------------------------------------------------


def build():
    log("building build/bench (RelWithDebInfo, no tests) and staging build/bench/root")
    subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    f"-DVEXO_ROOT={ROOT}", "-DBUILD_TESTING=OFF", "-DVEXO_BENCHMARKS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", os.environ.get("BENCH_JOBS", "4")],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--install", BUILD, "--prefix", "/"], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, DESTDIR=ROOT))


TCP_RECEIVER = """
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(512)
print(s.getsockname()[1], flush=True)
def drain(c):
    while c.recv(65536):
        pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
"""


log_readers = {}  # the readers' processes, by the root whose log socket they hold


def start_log_reader(root=ROOT):
    """A reader on the log socket of the image at `root` (each image's host logs to its own
    root's socket), as the device's system logger holds one, pinned to LOG_CPUS."""
    path = os.path.join(root, "dev/log")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    # Real-time priority on its core: no other work there delays it past the socket's queue.
    reader = start("log reader", pinned(LOG_CPUS, ["chrt", "-f", "1", LOG_READER, path]),
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    reader.stdout.readline()
    log_readers[root] = reader
    return path


def logged(root=ROOT):
    """The access-log records that the reader of `root` has had so far: {"host": N,
    "nginx": N}."""
    reader = log_readers.get(root)
    if reader is None:
        return {"host": 0, "nginx": 0}
    reader.stdin.write("count\n")
    reader.stdin.flush()
    host, nginx = reader.stdout.readline().split()
    return {"host": int(host), "nginx": int(nginx)}


def start_tcp_receiver():
    p = start("tcp receiver", [sys.executable, "-c", TCP_RECEIVER], stdout=subprocess.PIPE)
    return int(p.stdout.readline())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_tls_server(pki):
    """An openssl s_server on 127.0.0.1 with the server certificate of `pki` (make_certs), once
    it takes connections; its port."""
    port = free_port()
    start("openssl s_server", ["openssl", "s_server", "-quiet", "-accept", str(port),
                               "-cert", os.path.join(pki, "server.crt"),
                               "-key", os.path.join(pki, "server.key")],
          stdin=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for("openssl s_server listening", listening)
    return port


def clean_up(scratch, syslogctls):
    """Stops each forwarding instance with its image's `vexo-syslogctl stop` (the instance runs
    under a supervisor of its own, in a session of its own: the service's own stop ends both,
    by the pids it recorded), then every process started here by its pid, the latest first,
    and removes the scratch directory."""
    for syslogctl in syslogctls:
        subprocess.run([syslogctl, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _, p in reversed(started):
        stop(p)
    shutil.rmtree(scratch, ignore_errors=True)


def print_report(header, pinning, columns, rows):
    """The machine, the pinning and the Markdown table of `rows` under `columns` (a short row
    ends in empty cells)."""
    print(f"Machine: {header}")
    print(f"Pinning: {pinning}")
    print()
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for row in rows:
        print("| " + " | ".join(tuple(row) + ("",) * (len(columns) - len(row))) + " |")


class Host:
    def __init__(self, scratch):
        self.port_file = os.path.join(scratch, "host.port")
        tls_port_file = os.path.join(scratch, "host.tls-port")
        self.proc = start("host", pinned(SERVER_CPUS, [
            HOST, "serve", "--listen", "127.0.0.1:0", "--port-file", self.port_file,
            "--threads", str(THREADS), "--tls-listen", "127.0.0.1:0",
            "--tls-port-file", tls_port_file]))
        wait_for("the host serving", lambda: os.path.exists(self.port_file)
                 and os.path.exists(tls_port_file))
        with open(self.port_file) as f:
            self.port = int(f.read())
        with open(tls_port_file) as f:
            self.tls_port = int(f.read())
        with open(os.path.join(ROOT, "etc/vexo-webapi/token")) as f:
            self.token = f.read().strip()
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def pid(self):
        # taskset execs the host: the pid is the host's own.
        return self.proc.pid

    def request(self, body, content_type="application/json"):
        headers = {"Authorization": "Bearer " + self.token, "Content-Type": content_type}
        for attempt in (1, 2):
            try:
                self.conn.request("POST", "/webapi/entry", body=body, headers=headers)
                reply = self.conn.getresponse()
                return reply.status, reply.read()
            except (ConnectionError, http.client.HTTPException):
                # The host closes a connection idle for 10 s: a new one, once.
                self.conn.close()
                if attempt == 2:
                    raise

    def call(self, method, params, api=API):
        status, body = self.request(json.dumps(
            {"api": api, "version": 1, "method": method, "params": params}))
        return json.loads(body)


# ---- "get" against nginx ----------------------------------------------------------------

NGINX_CONF = """
daemon off;
master_process on;
worker_processes {threads};
user root;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log syslog:server=unix:{log},tag=nginx,severity=info;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  keepalive_requests 1000000;
  # As a site that serves a fixed file is set up: its descriptor and stat kept open.
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  sendfile on;
  tcp_nopush on;
  # HTTPS as its users set it up: the host's certificate and key, TLS 1.2 and 1.3, a
  # session cache.
  ssl_certificate {crt};
  ssl_certificate_key {key};
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  # The key exchange group that the host's TLS picks for the same client (`tls_group`).
  ssl_ecdh_curve {group};
  server {{
    listen 127.0.0.1:{port} backlog=512;
    listen 127.0.0.1:{tls_port} ssl backlog=512;
    # The file itself, with no internal redirect: nginx is sent GET (the static module
    # answers POST with 405) with the host's headers and body, which it reads and drops.
    location = /webapi/entry {{
      if ($http_authorization != "Bearer {token}") {{ return 401; }}
      default_type application/json;
      add_header Cache-Control no-store;
      root {dir}/www;
    }}
  }}
}}
"""

WRK_SCRIPT = """
wrk.method = "{method}"
wrk.body = "api={api}&version=1&method=get"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Authorization"] = "Bearer {token}"
{close}
"""


# The host's own HTTPS certificate and key (made by the device's mkcert.sh at its start).
TLS_DIR = os.path.join(ROOT, "usr/vexo/etc/vexosyslog/keys")

# openssl's names of the groups that s_client reports, as nginx's ssl_ecdh_curve takes them.
TLS_GROUPS = {"prime256v1": "prime256v1", "secp384r1": "secp384r1", "secp521r1": "secp521r1",
              "X25519": "X25519", "X448": "X448"}


def tls_parameters(port):
    """What an OpenSSL client (as wrk is) negotiates with the TLS server on `port`: its
    protocol, cipher suite, key exchange group and certificate's signature, as
    `openssl s_client -brief` reports them."""
    out = subprocess.run(["openssl", "s_client", "-brief", "-connect", f"127.0.0.1:{port}"],
                         input="", capture_output=True, text=True, timeout=30).stderr
    found = {}
    for key, pattern in (("protocol", r"Protocol version: (\S+)"),
                         ("cipher", r"Ciphersuite: (\S+)"),
                         ("group", r"Server Temp Key: \S+ (\w+)"),
                         ("signature", r"Signature type: (\S+)")):
        m = re.search(pattern, out)
        found[key] = m.group(1).rstrip(",") if m else "?"
    return found


def tls_words(p):
    return f"{p['protocol']}, {p['cipher']}, {p['group']}, {p['signature']} certificate"


def start_nginx(scratch, token, reply, log_socket, group="prime256v1"):
    """nginx serving `reply` as a fixed file over HTTP and HTTPS (key exchange `group`):
    (process, port, TLS port)."""
    d = os.path.join(scratch, "nginx")
    os.makedirs(os.path.join(d, "www/webapi"), exist_ok=True)
    with open(os.path.join(d, "www/webapi/entry"), "wb") as f:
        f.write(reply)
    port = free_port()
    tls_port = free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(threads=THREADS, dir=d, port=port, tls_port=tls_port,
                                  token=token, log=log_socket, group=group,
                                  crt=os.path.join(TLS_DIR, "server.crt"),
                                  key=os.path.join(TLS_DIR, "server.key")))
    p = start("nginx", pinned(SERVER_CPUS, ["nginx", "-p", d, "-e", os.path.join(d, "error.log"),
                                               "-c", os.path.join(d, "nginx.conf")]))

    def answers():
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/webapi/entry", body="x",
                      headers={"Authorization": "Bearer " + token})
            r = c.getresponse()
            return r.status == 200 and r.read() == reply
        except OSError:
            return False
    wait_for("nginx answering with the host's reply", answers)
    return p, port, tls_port


def start_bare(scratch, reply):
    """The bare-library floor answering `reply`, with the host's workers and memory."""
    reply_file = os.path.join(scratch, "bare-reply.json")
    with open(reply_file, "wb") as f:
        f.write(reply)
    port_file = os.path.join(scratch, "bare.port")
    p = start("bare library", pinned(SERVER_CPUS, [BARE, reply_file, port_file, str(THREADS),
                                                   str(CONNECTION_MEMORY)]))
    wait_for("the bare library serving", lambda: os.path.exists(port_file))
    with open(port_file) as f:
        return p, int(f.read())


def parse_wrk(text):
    def seconds(value):
        m = re.match(r"([\d.]+)(us|ms|s|m)$", value)
        scale = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[m.group(2)]
        return float(m.group(1)) * scale
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    p50 = seconds(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
    p99 = seconds(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
    total = int(re.search(r"(\d+) requests in", text).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    socket_errors = re.search(r"Socket errors: (.*)", text)
    return {"rps": rps, "p50": p50, "p99": p99, "total": total,
            "errors": int(errors.group(1)) if errors else 0,
            "socket_errors": socket_errors.group(1) if socket_errors else ""}


def wrk(port, script, connections, seconds, cpu_pids, path="/webapi/entry", scheme="http"):
    """wrk against `path` with `script` (None: plain GETs); with the CPU that the servers
    (`cpu_pids`) and wrk used, each as a share of the cores it was given."""
    threads = min(connections, 4)
    before = cpu_seconds(cpu_pids())
    t0 = time.perf_counter()
    p = subprocess.Popen(pinned(CLIENT_CPUS, [
        "wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency"]
        + (["-s", script] if script else []) + [f"{scheme}://127.0.0.1:{port}{path}"]),
        stdout=subprocess.PIPE, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"compare.py: wrk failed ({p.returncode})")
    result = parse_wrk(out)
    server_cpu = cpu_seconds(cpu_pids()) - before
    result["cpu_per_request"] = server_cpu / max(result["total"], 1)
    result["server_cores"] = server_cpu / elapsed
    result["wrk_cores"] = (usage.ru_utime + usage.ru_stime) / elapsed
    return result


def bound(results, connections):
    """What held a side's rate back in its runs (their medians): "saturated" when it used
    SATURATED of its cores, else the load generator when wrk used as much of its own, else
    the round trips (one connection waits for each reply) or, with more connections, neither
    (other load on the machine, the log reader)."""
    if median([r["server_cores"] for r in results]) >= SATURATED * SERVER_CORES:
        return "saturated"
    if median([r["wrk_cores"] for r in results]) >= SATURATED * min(connections, 4, CLIENT_CORES):
        return "wrk"
    return "round trips" if connections == 1 else "neither saturated"


def saturation(name, results, connections):
    """`name` and the cores it used of those given, with wrk's beside them."""
    return (f"{name} {median([r['server_cores'] for r in results]):.2f}/{SERVER_CORES} "
            f"(wrk {median([r['wrk_cores'] for r in results]):.2f}/"
            f"{min(connections, 4, CLIENT_CORES)}): {bound(results, connections)}")


def rate_ratio(a, b, connections):
    """The ratio of requests per second of `a` to `b` where both were saturated, or where
    one connection made both wait for the round trips; otherwise the inverse ratio of their
    CPU per request, which is what the rate would be at saturation, marked so."""
    bounds = {bound(a, connections), bound(b, connections)}
    if bounds == {"saturated"} or connections == 1:
        return f"{ratio([r['rps'] for r in a], [r['rps'] for r in b]):.2f}"
    cpu = ratio([r["cpu_per_request"] for r in a], [r["cpu_per_request"] for r in b])
    return f"{1 / cpu:.2f} by CPU per request"


def logged_run(run, key):
    """`run`, and how many of its requests have no record from the access log's reader."""
    def go():
        before = logged()[key]
        result = run()
        result["unlogged"] = max(0, result["total"] - (logged()[key] - before))
        return result
    return go


# What is stored when "get" is measured, so that every run builds and sends the same reply
# (a root keeps the settings its last run left); then the switch off, so nothing forwards
# meanwhile (a "set" that turns it off stores only the switch).
GET_SETTINGS = {"enable": True, "server": "127.0.0.1", "port": 514, "protocol": "tcp",
                "ssl": True, "format": "ietf", "level_filter": "err,warning",
                "app_filter": {"vault": True, "offsite": True}}


def store_get_settings(host):
    assert host.call("set", GET_SETTINGS).get("success")
    assert host.call("set", {"enable": False}).get("success")


def bench_get(host, scratch, log_socket, rows):
    store_get_settings(host)
    status, reply = host.request(f"api={API}&version=1&method=get",
                                 "application/x-www-form-urlencoded")
    assert status == 200 and b'"success":true' in reply, reply
    host_tls = tls_parameters(host.tls_port)
    nginx, nginx_port, nginx_tls_port = start_nginx(
        scratch, host.token, reply, log_socket, TLS_GROUPS.get(host_tls["group"], "prime256v1"))
    nginx_tls = tls_parameters(nginx_tls_port)
    bare, bare_port = start_bare(scratch, reply)
    scripts = {}
    for method in ("POST", "GET"):
        for close in (False, True):
            path = os.path.join(scratch, f"get-{method}-{'close' if close else 'keep'}.lua")
            with open(path, "w") as f:
                f.write(WRK_SCRIPT.format(method=method, api=API, token=host.token, close=(
                    'wrk.headers["Connection"] = "close"' if close else "")))
            scripts[method, close] = path
    shutil.copy(scripts["POST", False], os.path.join(scratch, "get-keep.lua"))
    host_pids = lambda: [host.pid()]
    nginx_pids = lambda: [nginx.pid] + children(nginx.pid)
    bare_pids = lambda: [bare.pid]
    served = 0
    unlogged = {"host": 0, "nginx": 0}
    runs = [(c, close, "http") for c, close in ((1, False), (16, False), (64, False), (16, True))]
    if wanted("https"):
        runs += [(16, False, "https"), (16, True, "https")]
    for connections, close, scheme in runs:
        label = (("HTTPS, " if scheme == "https" else "")
                 + f"{connections} connection{'s' if connections > 1 else ''}, "
                 + ("new connection per request" if close else "keep-alive"))
        log(f'"get", {label}')
        sides = [
            logged_run(lambda: wrk(host.tls_port if scheme == "https" else host.port,
                                   scripts["POST", close], connections, SECONDS, host_pids,
                                   scheme=scheme), "host"),
            logged_run(lambda: wrk(nginx_tls_port if scheme == "https" else nginx_port,
                                   scripts["GET", close], connections, SECONDS, nginx_pids,
                                   scheme=scheme), "nginx")]
        if scheme == "http":  # the bare library serves no TLS
            sides.append(lambda: wrk(bare_port, scripts["POST", close], connections, SECONDS,
                                     bare_pids))
        results = rotate(sides, REPS)
        ra, rb = results[0], results[1]
        rc = results[2] if len(results) > 2 else []
        if scheme == "http":
            served += sum(r["total"] for r in ra)
        unlogged["host"] += sum(r["unlogged"] for r in ra)
        unlogged["nginx"] += sum(r["unlogged"] for r in rb)
        errors = sum(r["errors"] for r in ra + rb + rc)
        for key, name, unit, scale in (("rps", "req/s", "k", 1e-3), ("p50", "p50", "ms", 1e3),
                                       ("p99", "p99", "ms", 1e3),
                                       ("cpu_per_request", "CPU per request", "µs", 1e6)):
            if key == "cpu_per_request" and connections == 1:
                continue
            a = [r[key] for r in ra]
            b = [r[key] for r in rb]
            c = [r[key] for r in rc]
            row = [f'"get" {name}, {label}', f"{median(a) * scale:.3g} {unit}",
                   f"nginx {median(b) * scale:.3g} {unit}", f"{ratio(a, b):.2f}",
                   f"{median(c) * scale:.3g} {unit}" if c else "",
                   f"{ratio(a, c):.2f}" if c else "", ""]
            if key == "rps":
                row[3] = rate_ratio(ra, rb, connections)
                if c:
                    row[5] = rate_ratio(ra, rc, connections)
                row[6] = "; ".join([saturation("host", ra, connections),
                                    saturation("nginx", rb, connections)]
                                   + ([saturation("bare", rc, connections)] if rc else []))
            rows.append(tuple(row))
        if errors:
            rows.append((f'"get" {label}: non-2xx replies', str(errors), "", ""))
    if wanted("https"):
        rows.append(("HTTPS negotiated by an OpenSSL client (`openssl s_client -brief`)",
                     tls_words(host_tls), "nginx " + tls_words(nginx_tls), ""))
    rows.append(("access-log records the reader did not get (of every \"get\" run above)",
                 f"{unlogged['host']}", f"nginx {unlogged['nginx']}", ""))
    stop(nginx, signal.SIGQUIT)
    stop(bare)
    return served


def bench_rss(host, scratch, served):
    """The host's memory after the "get" runs and again once it has served RSS_REQUESTS more:
    (requests served, RSS, peak RSS). The current RSS of either moment depends on whether the
    C library has handed the freed connection buffers back yet; the peak does not."""
    script = os.path.join(scratch, "get-keep.lua")
    early = (served, rss_kib(host.pid()), rss_kib(host.pid(), "VmHWM"))
    target = served + RSS_REQUESTS
    while served < target:
        served += wrk(host.port, script, 64, SECONDS * 4, lambda: [host.pid()])["total"]
    return early, (served, rss_kib(host.pid()), rss_kib(host.pid(), "VmHWM"))


# ---- "status": its certificates parsed or kept ------------------------------------------


def bench_status(host, rows):
    """"status" of the forwarding service through the host, with its certificate files just
    touched (so every call parses them: a file changed in the last two seconds is read
    again) against the same files settled (parsed once per file identity, then kept)."""
    certs = [os.path.join(d, name) for d in (os.path.join(ROOT, "usr/vexo/etc/vexosyslog/keys"),
                                             os.path.join(ROOT, "usr/vexo/etc/vexosyslog/client_keys"))
             for name in sorted(os.listdir(d)) if name.endswith(".crt")]
    calls = 20

    def batch():
        for _ in range(3):  # untimed: the host's threads awake again
            assert host.call("status", {}, api="VEXO.Core.SyslogForward").get("success")
        t0 = time.perf_counter()
        for _ in range(calls):
            assert host.call("status", {}, api="VEXO.Core.SyslogForward").get("success")
        return (time.perf_counter() - t0) / calls

    def fresh():
        for path in certs:
            os.utime(path)
        return batch()

    def settled():
        time.sleep(2.5)
        return batch()

    log(f'"status": {len(certs)} certificate files parsed at every call, and kept')
    ra, rb = alternate(settled, fresh, max(REPS * 2, 4))
    rows.append((f'"status" over HTTP, its {len(certs)} certificate files kept (parsed once)',
                 f"{median(ra) * 1e3:.2f} ms",
                 f"parsed at every call {median(rb) * 1e3:.2f} ms", f"{ratio(ra, rb):.2f}"))


# ---- "set" against its floor --------------------------------------------------------------


def durable_write(directory):
    path = os.path.join(directory, "floor.conf")
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"x" * 1023 + b"\n")
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(dfd)
    os.close(dfd)


def rsyslog_floor_config(scratch):
    """The generated forwarding configuration with its instance paths moved to `scratch`."""
    with open(os.path.join(ROOT, "etc/vexosyslog/rsyslog-forward.conf")) as f:
        text = f.read()
    floor = os.path.join(scratch, "floor")
    os.makedirs(floor, exist_ok=True)
    text = text.replace(os.path.join(ROOT, "run/vexosyslog"), floor)
    text = text.replace(os.path.join(ROOT, "var/lib/vexosyslog/queue"), floor)
    path = os.path.join(floor, "rsyslog.conf")
    with open(path, "w") as f:
        f.write(text)
    return path, os.path.join(floor, "input.sock"), os.path.join(floor, "rsyslogd.pid")


def rsyslogd_until_ready(conf, sock, pidfile):
    """Starts rsyslogd as the service does and waits until its input socket is there."""
    for leftover in (sock, pidfile):
        if os.path.exists(leftover):
            os.unlink(leftover)
    t0 = time.perf_counter()
    subprocess.run(["rsyslogd", "-f", conf, "-i", pidfile], check=True)
    deadline = time.monotonic() + 10
    while not (os.path.exists(pidfile) and os.path.exists(sock)):
        if time.monotonic() > deadline:
            sys.exit("compare.py: the floor's rsyslogd did not come up")
        time.sleep(0.0005)
    elapsed = time.perf_counter() - t0
    with open(pidfile) as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGTERM)
    t1 = time.perf_counter()
    while alive(pid):
        time.sleep(0.0005)
    return elapsed, time.perf_counter() - t1


def bench_set(host, scratch, receiver_port, rows):
    params = {"enable": True, "server": "127.0.0.1", "port": receiver_port, "protocol": "tcp",
              "format": "ietf", "level_filter": "err,warning",
              "app_filter": {"vault": True, "offsite": True}}
    reply = host.call("set", params)
    assert reply.get("success"), reply
    conf, sock, pidfile = rsyslog_floor_config(scratch)
    parts = {"write": [], "check": [], "start": [], "stop": []}

    # Each "set" changes a setting (the severity filter, in turn): the service applies only
    # what changed, and an identical "set" restarts nothing, which the floor always does.
    filters = iter(["err", "err,warning"] * 1000)

    def via_host():
        changed = dict(params, level_filter=next(filters))
        t0 = time.perf_counter()
        reply = host.call("set", changed)
        assert reply.get("success"), reply
        return time.perf_counter() - t0

    def floor():
        t0 = time.perf_counter()
        durable_write(scratch)
        t1 = time.perf_counter()
        checked, rc = timed(["rsyslogd", "-N1", "-f", conf])
        assert rc == 0
        up, down = rsyslogd_until_ready(conf, sock, pidfile)
        parts["write"].append(t1 - t0)
        parts["check"].append(checked)
        parts["start"].append(up)
        parts["stop"].append(down)
        return (t1 - t0) + checked + up

    log('"set" and its floor')
    ra, rb = alternate(via_host, floor, max(REPS * 3, 9))
    rows.append(('"set" over HTTP (save, check, restart until ready)',
                 f"{median(ra) * 1e3:.1f} ms",
                 f"floor {median(rb) * 1e3:.1f} ms: durable 1 KB write "
                 f"{median(parts['write']) * 1e3:.1f} + rsyslogd -N1 "
                 f"{median(parts['check']) * 1e3:.1f} + rsyslogd up "
                 f"{median(parts['start']) * 1e3:.1f}", f"{ratio(ra, rb):.2f}"))
    rows.append(('  (beside the floor: stopping the old rsyslogd, SIGTERM until gone)', "",
                 f"{median(parts['stop']) * 1e3:.1f} ms", ""))


# ---- "test" against logger and openssl s_client ------------------------------------------


def make_certs(scratch):
    d = os.path.join(scratch, "pki")
    os.makedirs(d, exist_ok=True)
    run = lambda *a: subprocess.run(["openssl"] + list(a), check=True, cwd=d,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.crt", "-days", "30", "-subj", "/CN=bench CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.crt", "-days", "30", "-extfile", "ext.cnf")
    return d


def multipart(fields, file_bytes):
    boundary = "benchboundary0123456789"
    out = b""
    for name, value in fields.items():
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                f"{value}\r\n").encode()
    out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"ca.crt\"\r\nContent-Type: application/x-x509-ca-cert\r\n\r\n").encode()
    out += file_bytes + f"\r\n--{boundary}--\r\n".encode()
    return out, f"multipart/form-data; boundary={boundary}"


def upload_request(pki):
    with open(os.path.join(pki, "ca.crt"), "rb") as f:
        ca = f.read()
    return multipart({"api": API + ".CA", "version": "1", "method": "upload"}, ca)


def install_ca(host, pki):
    """The test CA as the device's client CA, which TLS forwarding and "test" need."""
    status, reply = host.request(*upload_request(pki))
    assert status == 200 and b'"success":true' in reply, reply


def bench_upload(host, scratch, pki, rows):
    body, content_type = upload_request(pki)
    direct = os.path.join(scratch, "direct")
    os.makedirs(direct, exist_ok=True)

    def via_host():
        t0 = time.perf_counter()
        status, reply = host.request(body, content_type)
        assert status == 200 and b'"success":true' in reply, reply
        return time.perf_counter() - t0

    def programs():
        src = os.path.join(pki, "ca.crt")
        t0 = time.perf_counter()
        out = subprocess.run([OPENSSL_LINK, "x509", "-noout", "-hash", "-in", src],
                             check=True, capture_output=True, text=True).stdout.strip()
        subprocess.run(["/bin/cp", src, os.path.join(direct, "ca.crt")], check=True)
        subprocess.run(["/bin/ln", "-sf", os.path.join(direct, "ca.crt"),
                        os.path.join(direct, out + ".0")], check=True)
        return time.perf_counter() - t0

    log('"upload" and its three programs')
    ra, rb = alternate(via_host, programs, RUNS)
    rows.append(('"upload" over HTTP', f"{median(ra) * 1e3:.1f} ms",
                 f"openssl x509 -hash, cp, ln -s run directly {median(rb) * 1e3:.1f} ms",
                 f"{ratio(ra, rb):.2f}"))


def bench_test(host, scratch, pki, tcp_port, rows):
    tls_port = start_tls_server(pki)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp_port = udp.getsockname()[1]
    record = b"<13>1 2026-12-24T00:00:00.000000+00:00 bench vexo-syslogclient 1 - - Test\n"

    def call(port, protocol, ssl):
        params = json.dumps({"enable": True, "server": "127.0.0.1", "port": port,
                             "protocol": protocol, "ssl": ssl, "format": "ietf",
                             "server_type": "ip"})
        argv = [HOST, "call", API, "1", "test", params]

        def run():
            elapsed, rc = timed(argv)
            assert rc == 0, f"test over {protocol} failed"
            return elapsed
        return run

    def logger(protocol_flag, port):
        return lambda: timed(["logger", protocol_flag, "-n", "127.0.0.1", "-P", str(port),
                              "--", "Test"])[0]

    def s_client():
        elapsed, rc = timed(["openssl", "s_client", "-quiet", "-no_ign_eof", "-verify_return_error",
                             "-CAfile", os.path.join(pki, "ca.crt"), "-connect",
                             f"127.0.0.1:{tls_port}"], input=record)
        assert rc == 0, "openssl s_client failed"
        return elapsed

    for label, a, b, bname in (
            ('"test" TCP, one-shot `vexo-webapi call`', call(tcp_port, "tcp", False),
             logger("--tcp", tcp_port), "logger --tcp"),
            ('"test" TLS, one-shot `vexo-webapi call`', call(tls_port, "tcp", True), s_client,
             "openssl s_client"),
            ('"test" UDP, one-shot (waits 300 ms for a port unreachable)',
             call(udp_port, "udp", False), logger("--udp", udp_port), "logger --udp")):
        log(label)
        ra, rb = alternate(a, b, RUNS)
        rows.append((label, f"{median(ra) * 1e3:.1f} ms", f"{bname} {median(rb) * 1e3:.1f} ms",
                     f"{ratio(ra, rb):.2f}"))

    def over_http(port, ssl):
        params = {"enable": True, "server": "127.0.0.1", "port": port, "protocol": "tcp",
                  "ssl": ssl, "format": "ietf", "server_type": "ip"}

        def run():
            t0 = time.perf_counter()
            assert host.call("test", params).get("success")
            return time.perf_counter() - t0
        return run
    log('"test" over HTTP')
    for label, port, ssl, b, bname in (('"test" TCP over HTTP (host already running)', tcp_port,
                                        False, logger("--tcp", tcp_port), "logger --tcp"),
                                       ('"test" TLS over HTTP (host already running)', tls_port,
                                        True, s_client, "openssl s_client")):
        ra, rb = alternate(over_http(port, ssl), b, RUNS)
        rows.append((label, f"{median(ra) * 1e3:.1f} ms", f"{bname} {median(rb) * 1e3:.1f} ms",
                     f"{ratio(ra, rb):.2f}"))
    udp.close()


# ---- forwarding ---------------------------------------------------------------------------

# Counts the records that arrive (every one carries MARKER) over TCP or TLS; on "wait N" from
# its standard input it answers "done" once N have arrived in all, or "short COUNT" after
# TIMEOUT seconds.
FORWARD_RECEIVER = """
import socket, ssl, sys, threading
mode, marker = sys.argv[1], sys.argv[2].encode()
ctx = None
if mode == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(64)
count = 0
changed = threading.Condition()
def drain(c):
    global count
    try:
        if ctx is not None:
            c = ctx.wrap_socket(c, server_side=True)
        tail = b""
        while True:
            data = c.recv(1 << 16)
            if not data:
                break
            data = tail + data
            n = data.count(marker)
            tail = data[-(len(marker) - 1):]
            if n:
                with changed:
                    count += n
                    changed.notify_all()
    except (OSError, ssl.SSLError):
        pass
    c.close()
def accept():
    while True:
        c, _ = s.accept()
        threading.Thread(target=drain, args=(c,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
print(s.getsockname()[1], flush=True)
for line in sys.stdin:
    _, target, timeout = line.split()
    with changed:
        changed.wait_for(lambda: count >= int(target), timeout=float(timeout))
        print("done" if count >= int(target) else "short %d" % count, flush=True)
"""

# Sends COUNT copies of one record to a datagram socket as fast as the reader takes them (a
# full socket queue blocks the sender, as it blocks the device's system logger).
FORWARD_SENDER = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.connect(sys.argv[1])
record = sys.argv[3].encode()
send = s.send
for _ in range(int(sys.argv[2])):
    send(record)
"""

MINIMAL_RSYSLOG = """
global(workDirectory="{dir}")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="{sock}" RateLimit.Interval="0")
action(type="omfwd" target="127.0.0.1" port="{port}" protocol="tcp"
       template="RSYSLOG_SyslogRFC5424Format" TCP_Framing="octet-counted"{tls})
"""

MARKER = "benchrecord"


class Receiver:
    def __init__(self, mode, pki):
        argv = [sys.executable, "-c", FORWARD_RECEIVER, mode, MARKER]
        if mode == "tls":
            argv += [os.path.join(pki, "server.crt"), os.path.join(pki, "server.key")]
        self.proc = start(f"{mode} record receiver", pinned(CLIENT_CPUS, argv),
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.expected = 0

    def wait(self, more, timeout=120.0):
        """Waits until `more` further records have arrived; False when they did not."""
        self.expected += more
        self.proc.stdin.write(f"wait {self.expected} {timeout}\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        if answer and answer[0] == "done":
            return True
        self.expected = int(answer[1]) if len(answer) > 1 else self.expected
        return False


def forward_run(socket_path, pid_of, receiver, records, senders):
    """Sends `records` records into `socket_path` from `senders` processes and waits until
    the receiver has them all: (records per second, CPU seconds of the instance per record),
    or None when some never arrived."""
    record = f"<11>Dec 24 01:00:00 Vault[4242]: {MARKER} " + "x" * 80
    pid = pid_of()
    before = cpu_seconds([pid])
    t0 = time.perf_counter()
    share = records // senders
    procs = [start("record sender", pinned(CLIENT_CPUS, [
        sys.executable, "-c", FORWARD_SENDER, socket_path, str(share), record]))
        for _ in range(senders)]
    for p in procs:
        p.wait()
    arrived = receiver.wait(share * senders)
    elapsed = time.perf_counter() - t0
    cpu = cpu_seconds([pid]) - before
    for p in procs:
        started.remove(("record sender", p))
    if not arrived:
        return None
    return share * senders / elapsed, cpu / (share * senders)


def bench_forwarding(host, scratch, pki, rows):
    records = int(os.environ.get("BENCH_RECORDS", "200000"))
    senders = int(os.environ.get("BENCH_SENDERS", "2"))
    ours_socket = os.path.join(ROOT, "run/vexosyslog/input.sock")
    ours_pid_file = os.path.join(ROOT, "run/vexosyslog/rsyslogd.pid")

    def ours_pid():
        with open(ours_pid_file) as f:
            return int(f.read())

    for mode in ("tcp", "tls"):
        receiver = Receiver(mode, pki)
        reply = host.call("set", {
            "enable": True, "server": "127.0.0.1", "port": receiver.port, "protocol": "tcp",
            "ssl": mode == "tls", "format": "ietf", "level_filter": "err,warning",
            "app_filter": {"vault": True, "offsite": True}})
        assert reply.get("success"), reply
        d = os.path.join(scratch, f"minimal-{mode}")
        os.makedirs(d, exist_ok=True)
        tls = ""
        if mode == "tls":
            tls = ("\n       StreamDriver=\"ossl\" StreamDriverMode=\"1\" "
                   "StreamDriverAuthMode=\"x509/certvalid\"\n       StreamDriver.CAFile=\"" +
                   os.path.join(pki, "ca.crt") + '"')
        conf = os.path.join(d, "rsyslog.conf")
        sock = os.path.join(d, "input.sock")
        with open(conf, "w") as f:
            f.write(MINIMAL_RSYSLOG.format(dir=d, sock=sock, port=receiver.port, tls=tls))
        minimal = start(f"minimal rsyslogd ({mode})", pinned(SERVER_CPUS, [
            "rsyslogd", "-n", "-f", conf, "-i", os.path.join(d, "rsyslogd.pid")]))
        wait_for("the minimal rsyslogd's input socket", lambda: os.path.exists(sock))
        log(f"forwarding over {mode.upper()}: {records} records per run, {senders} senders")
        results = {"ours": [], "minimal": []}

        def run(which, path, pid_of):
            def go():
                r = forward_run(path, pid_of, receiver, records, senders)
                if r is None:
                    sys.exit(f"compare.py: forwarding over {mode}: records lost ({which})")
                results[which].append(r)
                return r[0]
            return go
        ra, rb = alternate(run("ours", ours_socket, ours_pid),
                           run("minimal", sock, lambda: minimal.pid), REPS)
        cpu_a = [r[1] for r in results["ours"][1:]]
        cpu_b = [r[1] for r in results["minimal"][1:]]
        name = mode.upper()
        rows.append((f"forwarding over {name}, records/s (service's configuration)",
                     f"{median(ra) / 1e3:.3g}k", f"minimal rsyslog configuration "
                     f"{median(rb) / 1e3:.3g}k", f"{ratio(ra, rb):.2f}"))
        rows.append((f"forwarding over {name}, rsyslogd CPU per record",
                     f"{median(cpu_a) * 1e6:.3g} µs", f"minimal {median(cpu_b) * 1e6:.3g} µs",
                     f"{ratio(cpu_a, cpu_b):.2f}"))
        stop(minimal)
        started.remove((f"minimal rsyslogd ({mode})", minimal))


# ---- main ---------------------------------------------------------------------------------


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    versions = []
    for argv in (["nginx", "-v"], ["wrk", "-v"], ["rsyslogd", "-v"], ["openssl", "version"]):
        out = subprocess.run(argv, capture_output=True, text=True)
        text = (out.stdout + out.stderr).strip().splitlines()
        versions.append(text[0] if text else "?")
    return (f"{os.cpu_count()} CPUs ({model}), Linux {os.uname().release}, load average "
            f"{os.getloadavg()[0]:.1f}; " + "; ".join(versions))


def main():
    for program in ("cmake", "wrk", "nginx", "rsyslogd", "openssl", "logger", "taskset"):
        need(program)
    if os.geteuid() != 0:
        sys.exit("compare.py: run as root (nginx and rsyslogd as the device runs them)")
    build()
    scratch = tempfile.mkdtemp(prefix="vexo-bench-")
    rows = []
    header = machine()
    host = None
    try:
        log_socket = start_log_reader()
        receiver = start_tcp_receiver()
        host = Host(scratch)
        rss_start = rss_kib(host.pid())
        pki = make_certs(scratch)
        install_ca(host, pki)  # whichever groups run (BENCH_ONLY), TLS has its CA
        if wanted("set"):
            bench_set(host, scratch, receiver, rows)
        if wanted("get") or wanted("rss") or wanted("https"):
            served = bench_get(host, scratch, log_socket, rows)
        if wanted("rss"):
            early, late = bench_rss(host, scratch, served)
        if wanted("upload"):
            bench_upload(host, scratch, pki, rows)
        if wanted("status"):
            bench_status(host, rows)
        if wanted("test"):
            bench_test(host, scratch, pki, receiver, rows)
        if wanted("rss"):
            rows.append((f"host RSS (peak) at start, after the \"get\" runs, "
                         f"{RSS_REQUESTS // 1000}k requests later",
                         f"{rss_start / 1024:.1f} MiB at start",
                         f"{early[1] / 1024:.1f} ({early[2] / 1024:.1f}) MiB after "
                         f"{early[0] // 1000}k requests, {late[1] / 1024:.1f} "
                         f"({late[2] / 1024:.1f}) MiB after {late[0] // 1000}k",
                         f"{late[2] / early[2]:.2f}"))
        if wanted("forwarding"):
            bench_forwarding(host, scratch, pki, rows)
        host.call("set", {"enable": False})
    finally:
        # The forwarding instance that "set" started.
        clean_up(scratch, [SYSLOGCTL])
    print_report(header, f"servers on CPUs {SERVER_CPUS} ({THREADS} workers each), the log "
                 f"reader on {LOG_CPUS}, wrk and the senders on {CLIENT_CPUS}; {REPS} "
                 f"alternating repetitions of {SECONDS} s per wrk figure, {RUNS} of each "
                 f"one-shot command",
                 ("what", "this project", "reference", "ratio", "bare library", "ratio",
                  "cores used of those given: what bound the rate"), rows)


if __name__ == "__main__":
    main()
