#!/usr/bin/env python3
"""The forwarding instance's memory and CPU per record with 1, 4 and 8 destinations, side by
side with a hand-written rsyslog configuration that forwards to as many servers (imuxsock and
one omfwd action per server, nothing else).

Run by hand from the repository, as root, like compare.py (never by the test run):

    scripts/bootstrap --bench
    benchmarks/destinations.py     # a few minutes; progress on stderr, the table on stdout

It builds and stages build/bench as compare.py does, starts the host there, and for each count
of destinations stores them through the host (destination 1 with the syslog client's "set",
the others with VEXO.Core.SyslogForward.Destinations "set"), each to a TCP receiver of its own
on 127.0.0.1. Then BENCH_RECORDS records (default 200000, from BENCH_SENDERS senders) go into
the service's input socket, and the run ends when every receiver has counted all of them;
the hand-written configuration gets the same records, in turn (A B, then B A, BENCH_REPS
times after one warm-up each). Figures: records/s into the input, rsyslogd's CPU per record
(user and system), its threads' context switches per record, and the rsyslogd's resident
memory after the runs (VmRSS, and VmHWM: its peak). Servers on BENCH_SERVER_CPUS, senders
and receivers on BENCH_CLIENT_CPUS. Every process it starts is stopped by its pid; the
forwarding instance through `vexo-syslogctl stop`.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as c  # noqa: E402

# BENCH_COUNTS: the counts of destinations, comma-separated (default 1,4,8).
COUNTS = tuple(int(n) for n in os.environ.get("BENCH_COUNTS", "1,4,8").split(","))
# BENCH_OWN_QUEUES=1: each of the hand-written configuration's actions has a queue of its own
# (500 records in memory, as rsyslog's documentation has it for several servers), so that one
# slow server holds up no other: the layout to measure the service's against.
OWN_QUEUES = os.environ.get("BENCH_OWN_QUEUES", "") == "1"
DESTINATIONS_API = "VEXO.Core.SyslogForward.Destinations"
FILTERS = {"format": "ietf", "level_filter": "err,warning", "app_filter": {"vault": True}}

MINIMAL_HEAD = """
global(workDirectory="{dir}")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="{sock}" RateLimit.Interval="0")
"""
MINIMAL_ACTION = """action(type="omfwd" target="127.0.0.1" port="{port}" protocol="tcp"
       template="RSYSLOG_SyslogRFC5424Format" TCP_Framing="octet-counted"{queue})
"""
OWN_QUEUE = ' queue.type="LinkedList" queue.size="500"'



def configure(host, receivers, count):
    """Destinations 1..count on, each to its own receiver; no others."""
    reply = host.call("set", dict(FILTERS, enable=True, server="127.0.0.1",
                                  port=receivers[0].port, protocol="tcp", ssl=False))
    assert reply.get("success"), reply
    listed = host.call("list", {}, DESTINATIONS_API)
    assert listed.get("success"), listed
    stored = {d["id"] for d in listed["data"]["destinations"] if d["id"] != 1}
    for dest_id in sorted(stored, reverse=True):
        if dest_id > count:
            assert host.call("remove", {"id": dest_id}, DESTINATIONS_API).get("success")
    for dest_id in range(2, count + 1):
        dest = dict(FILTERS, enable=True, server="127.0.0.1", port=receivers[dest_id - 1].port,
                    transport="tcp", backup_of=None)
        if dest_id in stored:
            dest["id"] = dest_id
        reply = host.call("set", {"destination": dest}, DESTINATIONS_API)
        assert reply.get("success"), reply


def instance_pid():
    with open(os.path.join(c.ROOT, "run/vexosyslog/rsyslogd.pid")) as f:
        return int(f.read())


def switches(pid):
    """Context switches of all of `pid`'s threads so far (each one a thread going to sleep or
    being put off the CPU)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def run_records(socket_path, pid_of, receivers, records, senders):
    """forward_run of compare.py against several receivers, every one of which must count them
    all: (records/s, CPU seconds per record, context switches per record)."""
    record = f"<11>Dec 24 01:00:00 Vault[4242]: {c.MARKER} " + "x" * 80
    pid = pid_of()
    before = c.cpu_seconds([pid])
    switched = switches(pid)
    t0 = time.perf_counter()
    share = records // senders
    procs = [c.start("record sender", c.pinned(c.CLIENT_CPUS, [
        sys.executable, "-c", c.FORWARD_SENDER, socket_path, str(share), record]))
        for _ in range(senders)]
    for p in procs:
        p.wait()
        c.started.remove(("record sender", p))
    arrived = all([r.wait(share * senders) for r in receivers])
    elapsed = time.perf_counter() - t0
    if not arrived:
        sys.exit("destinations.py: records lost")
    total = share * senders
    return (total / elapsed, (c.cpu_seconds([pid]) - before) / total,
            (switches(pid) - switched) / total)


def main():
    for program in ("cmake", "rsyslogd", "openssl", "taskset"):
        c.need(program)
    if os.geteuid() != 0:
        sys.exit("destinations.py: run as root, like compare.py")
    c.build()
    records = int(os.environ.get("BENCH_RECORDS", "200000"))
    senders = int(os.environ.get("BENCH_SENDERS", "2"))
    scratch = tempfile.mkdtemp(prefix="vexo-destinations-")
    rows = []
    header = c.machine()
    try:
        c.start_log_reader()
        host = c.Host(scratch)
        receivers = [c.Receiver("tcp", None) for _ in range(max(COUNTS))]
        ours_socket = os.path.join(c.ROOT, "run/vexosyslog/input.sock")
        for count in COUNTS:
            configure(host, receivers, count)
            c.wait_for("the instance's input socket", lambda: os.path.exists(ours_socket))
            idle_rss = c.rss_kib(instance_pid())
            d = os.path.join(scratch, f"minimal-{count}")
            os.makedirs(d, exist_ok=True)
            conf = os.path.join(d, "rsyslog.conf")
            sock = os.path.join(d, "input.sock")
            with open(conf, "w") as f:
                f.write(MINIMAL_HEAD.format(dir=d, sock=sock) + "".join(
                    MINIMAL_ACTION.format(port=r.port, queue=OWN_QUEUE if OWN_QUEUES else "")
                    for r in receivers[:count]))
            label = f"minimal rsyslogd ({count})"
            minimal = c.start(label, c.pinned(c.SERVER_CPUS, [
                "rsyslogd", "-n", "-f", conf, "-i", os.path.join(d, "rsyslogd.pid")]))
            c.wait_for("the minimal rsyslogd's input socket", lambda: os.path.exists(sock))
            minimal_idle = c.rss_kib(minimal.pid)
            c.log(f"{count} destination{'s' if count > 1 else ''}: {records} records per run")
            results = {"ours": [], "minimal": []}

            def run(which, path, pid_of):
                def go():
                    r = run_records(path, pid_of, receivers[:count], records, senders)
                    results[which].append(r)
                    return r[0]
                return go
            ra, rb = c.alternate(run("ours", ours_socket, instance_pid),
                                 run("minimal", sock, lambda: minimal.pid), c.REPS)
            cpu_a = [r[1] for r in results["ours"][1:]]
            cpu_b = [r[1] for r in results["minimal"][1:]]
            cs_a = [r[2] for r in results["ours"][1:]]
            cs_b = [r[2] for r in results["minimal"][1:]]
            ours_rss = (c.rss_kib(instance_pid()), c.rss_kib(instance_pid(), "VmHWM"))
            min_rss = (c.rss_kib(minimal.pid), c.rss_kib(minimal.pid, "VmHWM"))
            what = f"{count} destination{'s' if count > 1 else ''}"
            rows.append((f"{what}: records/s", f"{c.median(ra) / 1e3:.3g}k",
                         f"{c.median(rb) / 1e3:.3g}k", f"{c.ratio(ra, rb):.2f}"))
            rows.append((f"{what}: rsyslogd CPU per record", f"{c.median(cpu_a) * 1e6:.3g} µs",
                         f"{c.median(cpu_b) * 1e6:.3g} µs", f"{c.ratio(cpu_a, cpu_b):.2f}"))
            rows.append((f"{what}: rsyslogd context switches per record",
                         f"{c.median(cs_a):.3g}", f"{c.median(cs_b):.3g}",
                         f"{c.ratio(cs_a, cs_b):.2f}"))
            rows.append((f"{what}: rsyslogd RSS idle, after the runs (peak)",
                         f"{idle_rss / 1024:.1f}, {ours_rss[0] / 1024:.1f} "
                         f"({ours_rss[1] / 1024:.1f}) MiB",
                         f"{minimal_idle / 1024:.1f}, {min_rss[0] / 1024:.1f} "
                         f"({min_rss[1] / 1024:.1f}) MiB",
                         f"{ours_rss[1] / min_rss[1]:.2f}"))
            c.stop(minimal)
            c.started.remove((label, minimal))
        host.call("set", {"enable": False})
        listed = host.call("list", {}, DESTINATIONS_API)
        for d in listed.get("data", {}).get("destinations", []):
            if d["id"] != 1:
                host.call("remove", {"id": d["id"], "drop_waiting": True}, DESTINATIONS_API)
    finally:
        c.clean_up(scratch, [c.SYSLOGCTL])
    c.print_report(header, f"rsyslogd on CPUs {c.SERVER_CPUS}, senders and receivers on "
                   f"{c.CLIENT_CPUS}; {records} records per run from {senders} senders, "
                   f"{c.REPS} alternating repetitions",
                   ("what", "the service's configuration",
                    "hand-written, one omfwd per server" + (", each with its own 500-record queue"
                                                            if OWN_QUEUES else ""),
                    "ratio"), rows)


if __name__ == "__main__":
    main()
