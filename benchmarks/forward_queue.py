#!/usr/bin/env python3
"""Throughput of the forwarding instance's queue layout beside the earlier one, to a live
TCP receiver (docs/forwarding.md, "The queues").

Run by hand from the repository (never by the test run), as root:

    benchmarks/forward_queue.py

Builds and stages build/bench as benchmarks/compare.py does, stores a TCP target through
the staged host's "set", takes the configuration the service rendered for it and runs it
twice side by side with `rsyslogd -n` (pinned to BENCH_SERVER_CPUS, the senders and the
receiver to BENCH_CLIENT_CPUS): as rendered (a 500-record memory queue in front of the
forwarding action) and with the device's ruleset queue as it was before (100,000 records in
memory, disk-assisted past 80,000). BENCH_RECORDS (default 300000) records a run from
BENCH_SENDERS (default 2) senders, BENCH_REPS (default 3) alternating pairs after a warm-up
run of each; every record must arrive. Prints the medians and the median pairwise ratio.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as c  # noqa: E402  (the sandbox, the sender, the receiver and the pairing)

# The device's ruleset queue of the earlier layout, in place of the rendered one.
EARLIER_QUEUE = """ruleset(name="vexoforward queue" queue.type="LinkedList" queue.filename="vexomain"
  queue.saveOnShutdown="on" queue.size="100000" queue.highWatermark="80000"
  queue.checkpointInterval="100" queue.timeoutWorkerThreadShutdown="-1" queue.timeoutEnqueue="2000"
  queue.maxDiskSpace="256m") {"""


def earlier_layout(text):
    text = re.sub(r'ruleset\(name="vexoforward queue"\n.*?\) \{', EARLIER_QUEUE, text, count=1,
                  flags=re.S)
    return re.sub(r"^main_queue\(.*\)\n", "", text, flags=re.M)


def main():
    for program in ("cmake", "rsyslogd", "taskset"):
        c.need(program)
    if os.geteuid() != 0:
        sys.exit("forward_queue.py: run as root (rsyslogd as the device runs it)")
    records = int(os.environ.get("BENCH_RECORDS", "300000"))
    senders = int(os.environ.get("BENCH_SENDERS", "2"))
    c.build()
    scratch = tempfile.mkdtemp(prefix="vexo-bench-queue-")
    header = c.machine()
    try:
        c.start_log_reader()
        host = c.Host(scratch)
        receiver = c.Receiver("tcp", None)
        reply = host.call("set", {
            "enable": True, "server": "127.0.0.1", "port": receiver.port, "protocol": "tcp",
            "format": "ietf", "level_filter": "err,warning",
            "app_filter": {"vault": True, "offsite": True}})
        assert reply.get("success"), reply
        conf, sock, pidfile = c.rsyslog_floor_config(scratch)
        host.call("set", {"enable": False})  # the service's own instance stops
        floor = os.path.dirname(conf)
        earlier = os.path.join(scratch, "earlier")
        os.makedirs(earlier)
        with open(conf) as f:
            text = f.read()
        earlier_conf = os.path.join(earlier, "rsyslog.conf")
        with open(earlier_conf, "w") as f:
            f.write(earlier_layout(text.replace(floor, earlier)))
        sides = {}
        for name, d, path in (("rendered", floor, conf), ("earlier", earlier, earlier_conf)):
            p = c.start(f"rsyslogd ({name})", c.pinned(c.SERVER_CPUS, [
                "rsyslogd", "-n", "-f", path, "-i", os.path.join(d, "rsyslogd.pid")]))
            socket_path = os.path.join(d, "input.sock")
            c.wait_for(f"the {name} instance's input socket",
                       lambda s=socket_path: os.path.exists(s))
            sides[name] = (socket_path, p)
        c.log(f"{records} records a run, {senders} senders, {c.REPS} pairs")

        def run(name):
            socket_path, p = sides[name]

            def go():
                r = c.forward_run(socket_path, lambda: p.pid, receiver, records, senders)
                if r is None:
                    sys.exit(f"forward_queue.py: records lost ({name})")
                return r[0]
            return go
        ra, rb = c.alternate(run("rendered"), run("earlier"), c.REPS)
    finally:
        for label, p in reversed(c.started):
            c.stop(p)
        subprocess.run([c.SYSLOGCTL, "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"Machine: {header}")
    print("| layout | records/s (median) | runs |")
    print("|---|---|---|")
    print(f"| 500 records in memory (rendered) | {c.median(ra) / 1e3:.1f}k | "
          + ", ".join(f"{x / 1e3:.1f}k" for x in ra) + " |")
    print(f"| 100,000 in memory, disk past 80,000 (earlier) | {c.median(rb) / 1e3:.1f}k | "
          + ", ".join(f"{x / 1e3:.1f}k" for x in rb) + " |")
    print(f"median of the pairwise ratios (rendered / earlier): {c.ratio(ra, rb):.2f}")


if __name__ == "__main__":
    main()
