#!/usr/bin/python3
"""Wall time of one playbook run over a fleet of devices: the collection's playbook
(tests/fleet/configure.yml, vexo.syslog.forwarding) beside the same desired state written with
plain uri calls (benchmarks/fleet/uri.yml), each as a first run (every device changes and
starts forwarding) and a second (nothing changes).

Run by hand from the repository, as root (never by the test run), after a default build:

    cmake --preset default && cmake --build --preset default -j 6
    benchmarks/fleet.py [DEVICES [FORKS [REPS]]]     # default 50 devices, 10 forks, 3 reps

It starts the devices as the fleet stage does (tests/fleet/fleet.py), and for each rep: every
device's configuration removed (apply "deleted" of nothing), the collection's playbook twice;
removed again, the uri playbook twice (the order of the two alternates between reps). The
table: the median and the spread of each run's wall time, and the controller's CPU time
(ansible-playbook and its forks). Every device is stopped by its pid.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "fleet"))
import fleet as f  # noqa: E402

BOOKS = {"collection": os.path.join(f.HERE, "configure.yml"),
         "uri": os.path.join(f.REPO, "benchmarks", "fleet", "uri.yml")}


def reset(fleet):
    for d in fleet.devices:
        d.data("VEXO.Core.SyslogForward.Config", "apply", {"state": "deleted", "destinations": []})


def main():
    devices = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    forks = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    times = dict(((k, run), []) for k in BOOKS for run in ("first", "second"))
    cpu = dict((k, []) for k in times)
    with f.Fleet(os.path.join(f.REPO, "build", "default"), devices) as fleet:
        env = f.ansible_env(fleet.scratch)
        inventory = fleet.inventory(os.path.join(fleet.scratch, "inventory.json"))
        for rep in range(reps):
            order = list(BOOKS) if rep % 2 == 0 else list(reversed(list(BOOKS)))
            for kind in order:
                reset(fleet)
                for run, changed in (("first", devices), ("second", 0)):
                    result = f.playbook(env, inventory, BOOKS[kind], forks=forks)
                    if result.returncode != 0 or len(result.changed()) != changed:
                        sys.exit("%s %s run: %s changed, %s" % (kind, run, len(result.changed()), result.why()))
                    times[(kind, run)].append(result.seconds)
                    cpu[(kind, run)].append(result.cpu)
                    print("rep %d %s %s: %.2f s, controller CPU %.2f s" % (
                        rep + 1, kind, run, result.seconds, result.cpu), file=sys.stderr)
        reset(fleet)
    print("%d devices, %d forks, %d reps, %d cores" % (devices, forks, reps, len(os.sched_getaffinity(0))))
    print("| playbook | run | median wall time | min - max | controller CPU (median) |")
    print("|---|---|---|---|---|")
    for (kind, run), t in times.items():
        print("| %s | %s | %.2f s | %.2f - %.2f s | %.1f s |" % (
            kind, run, statistics.median(t), min(t), max(t), statistics.median(cpu[(kind, run)])))


if __name__ == "__main__":
    main()
