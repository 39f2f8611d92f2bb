"""The fleet stage: N devices configured by the collection's playbook, as an administrator runs
it against a fleet. Prints one line per step and, last, "fleet: N devices ..." or the
failure; exit status 0 when every step held.

Usage: stage.py --build build/default --devices N [--forks 10] [--why TEXT]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet as f  # noqa: E402

CONFIG = "VEXO.Core.SyslogForward.Config"
CLIENT = "VEXO.Core.SyslogClient"


def step(text):
    print("fleet: " + text, flush=True)


def expect(held, why):
    if not held:
        raise AssertionError(why)


def ran(run, what):
    expect(run.returncode == 0 and run.report is not None and not run.failed(),
           "%s: ansible-playbook exited %s; %s" % (what, run.returncode, run.why()))
    return run


def desired(fleet, d, primary_port=None):
    """The two destinations the playbook stores, as the device reads them back."""
    return [(1, True, "127.0.0.1", primary_port or fleet.primary.port, "tcp", "ietf", None),
            (2, True, "127.0.0.1", fleet.backup.port, "tcp", "ietf", 1)]


def stored(d):
    data = d.data(CONFIG, "get")
    return data["etag"], [(x["id"], x["enable"], x["server"], x["port"], x["transport"],
                           x["format"], x["backup_of"]) for x in data["destinations"]]


def story(fleet, forks):
    scratch = fleet.scratch
    env = f.ansible_env(scratch)
    inventory = fleet.inventory(os.path.join(scratch, "inventory.json"))
    book = os.path.join(f.HERE, "configure.yml")
    devices = fleet.devices
    names = sorted(d.name for d in devices)
    n = len(devices)

    # 0. HTTPS, verified against the device CA (the first device serves it).
    tls = [d for d in devices if d.tls]
    https = ran(f.playbook(env, inventory, os.path.join(f.HERE, "https.yml"), "--limit",
                           ",".join(d.name for d in tls), forks=forks), "HTTPS")
    answered = https.results("Only the verified one was answered")
    expect(sorted(answered) == sorted(d.name for d in tls), "HTTPS: asserted on %s" % sorted(answered))
    step("HTTPS: %s answers over HTTPS verified against its CA, is not trusted without it" % tls[0].name)

    # 1. The first run configures every device and starts its forwarding.
    first = ran(f.playbook(env, inventory, book, forks=forks), "first run")
    expect(first.changed() == names, "first run: changed %d of %d" % (len(first.changed()), n))
    for d in devices:
        etag, got = stored(d)
        expect(got == desired(fleet, d), "%s stores %s" % (d.name, got))
    instances = dict((d.name, f.eventually("%s: its forwarding instance runs" % d.name, 60,
                                           lambda d=d: d.instance()[0] and d.instance()))
                     for d in devices)
    step("first run: %d of %d changed, %d instances running" % (
        len(first.changed()), n, len(instances)))

    # 2. The same run again changes nothing and restarts nothing.
    second = ran(f.playbook(env, inventory, book, forks=forks), "second run")
    expect(second.changed() == [], "second run: changed %s" % second.changed())
    restarted = [h for h, r in second.results(
        "Destination 1 to the primary, destination 2 its backup, nothing else").items() if r.get("restart")]
    expect(restarted == [], "second run: restart answered for %s" % restarted)
    now = dict((d.name, d.instance()) for d in devices)
    expect(now == instances, "second run: instances changed: %s" % sorted(
        h for h in now if now[h] != instances[h]))
    step("second run: 0 changed, 0 instances restarted")

    # 3. Check mode with a new backup port: every device would change, shows it, stores nothing.
    etags = dict((d.name, stored(d)[0]) for d in devices)
    other = fleet.backup.port + 1 if fleet.backup.port < 65535 else fleet.backup.port - 1
    check = ran(f.playbook(env, inventory, book, "--check", "--diff", "-e", "backup_port=%d" % other,
                           forks=forks), "check mode")
    expect(check.changed() == names, "check mode: would change %d of %d" % (len(check.changed()), n))
    for h, r in check.results(
            "Destination 1 to the primary, destination 2 its backup, nothing else").items():
        diff = r.get("diff") or {}
        before = [x["port"] for x in diff.get("before", {}).get("destinations", []) if x["id"] == 2]
        after = [x["port"] for x in diff.get("after", {}).get("destinations", []) if x["id"] == 2]
        expect(before == [fleet.backup.port] and after == [other],
               "check mode: %s shows the diff %s" % (h, json.dumps(diff)[:400]))
        fields = [c.get("fields") for c in r.get("changes", []) if c.get("id") == 2]
        expect(fields == [["port"]], "check mode: %s: changes %s" % (h, r.get("changes")))
    now = dict((d.name, d.instance()) for d in devices)
    for d in devices:
        expect(stored(d)[0] == etags[d.name], "check mode: %s stored a change" % d.name)
    expect(now == instances, "check mode: instances changed")
    step("check mode: %d of %d would change, each diff shows destination 2's port, nothing "
         "stored or restarted" % (len(check.changed()), n))

    # 4. A device changed behind the tool's back is reported changed and corrected.
    victim = devices[n // 2]
    victim.data(CLIENT, "set", {"enable": True, "server": "127.0.0.1", "port": fleet.primary.port + 1
                                if fleet.primary.port < 65535 else 1024, "protocol": "udp",
                                "format": "bsd"})
    expect(stored(victim)[1] != desired(fleet, victim), "the direct set did not change %s" % victim.name)
    third = ran(f.playbook(env, inventory, book, forks=forks), "run after a change behind its back")
    expect(third.changed() == [victim.name], "after a change behind its back: changed %s" % third.changed())
    expect(stored(victim)[1] == desired(fleet, victim), "%s not corrected: %s" % (
        victim.name, stored(victim)[1]))
    expect(f.eventually("%s: its forwarding instance runs again" % victim.name, 60,
                        lambda: victim.instance()[0]), "no instance")
    untouched = [d for d in devices if d is not victim]
    expect(all(d.instance() == instances[d.name] for d in untouched),
           "after a change behind its back: another device's instance changed")
    step("a direct set on %s: that one reported changed and corrected, %d unchanged and not "
         "restarted" % (victim.name, len(untouched)))

    # 5. A stale etag is refused with 5010 and stores nothing (on ten of them: each device
    # does the same on its own, and the suite's time is better spent on the fleet's runs).
    some = devices[:10]
    limit = ["--limit", ",".join(d.name for d in some)]
    stale = ran(f.playbook(env, inventory, os.path.join(f.HERE, "stale.yml"), "-e",
                           "other_port=%d" % fleet.backup.port, *limit, forks=forks), "stale etag")
    refused = stale.results("The device refused it with the current etag")
    expect(sorted(h for h, r in refused.items() if not r.get("failed")) == sorted(d.name for d in some),
           "stale etag: the assertion failed on %s" % sorted(refused))
    for d in some:
        got = d.data(CONFIG, "get")["destinations"][0]
        expect(got["level_filter"] == "" and got["port"] == fleet.backup.port,
               "stale etag: %s stored %s" % (d.name, got))
    step("stale etag: refused with 5010 on %d of %d devices, nothing stored" % (
        len(refused), len(some)))

    # 6. Their configuration back, and a test record from each to each destination.
    again = ran(f.playbook(env, inventory, book, *limit, forks=forks), "configure again")
    expect(again.changed() == sorted(d.name for d in some), "configure again: changed %s" % again.changed())
    ran(f.playbook(env, inventory, os.path.join(f.HERE, "test-records.yml"), *limit, forks=forks),
        "test records")
    for receiver, label in ((fleet.primary, "primary"), (fleet.backup, "backup")):
        f.eventually("%d test records at the %s receiver" % (len(some), label), 60,
                     lambda r=receiver: r.text().count("Test message from the syslog client of") == len(some))
    step("test records: from %d devices, each one's reached both receivers" % len(some))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--devices", type=int, required=True)
    parser.add_argument("--forks", type=int, default=10)
    parser.add_argument("--why", default="")
    args = parser.parse_args()
    step("%d devices%s, %d forks" % (args.devices, " (" + args.why + ")" if args.why else "", args.forks))
    try:
        with f.Fleet(args.build, args.devices) as fleet:
            step("%d devices serving on their own roots and loopback ports" % args.devices)
            story(fleet, args.forks)
    except (AssertionError, OSError, KeyError, TypeError, f.subprocess.SubprocessError) as e:
        step("FAILED: %s" % e)
        return 1
    step("%d devices configured, idempotent, check mode and diff, corrected, stale etag refused; "
         "nothing left behind" % args.devices)
    return 0


if __name__ == "__main__":
    sys.exit(main())
