"""A fleet of devices on this machine: N hosts of the staged default build, each in a private
mount namespace where an overlay (lower: the staged image, upper: the device's own scratch
directory) lies over the build's root path, each on its own loopback port; two shared
receivers on loopback; the verbs a fleet story is told in (call, status, pids, playbook runs
with their per-host outcome). Every device is stopped by its own pid, its forwarding instance
through its own vexo-syslogctl, and nothing of it is left: no process in its namespace (so no
mount), no scratch directory.
"""
import ctypes
import json
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTIONS = os.path.join(REPO, "ansible", "collections")
HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_PDEATHSIG = 1


def eventually(awaited, bound, condition, every=0.05):
    """Polls CONDITION until it returns a true value (returned) or BOUND seconds have passed
    (an AssertionError naming what was awaited)."""
    deadline = time.monotonic() + bound
    pause = 0.001
    while True:
        last = time.monotonic() >= deadline
        value = condition()
        if value:
            return value
        if last:
            raise AssertionError("not within %s s: %s" % (bound, awaited))
        time.sleep(pause)
        pause = min(pause * 2, every)


def _die_with_parent():
    # A host whose harness dies gets SIGTERM, as when the harness stops it.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Receiver:
    """A TCP receiver on 127.0.0.1 at a port the OS chose; keeps what each connection sent,
    each connection's bytes apart (a record split over two reads stays whole)."""

    def __init__(self):
        received = self.received = []
        lock = self.lock = threading.Lock()

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                mine = bytearray()
                with lock:
                    received.append(mine)
                self.request.settimeout(120)
                while True:
                    try:
                        chunk = self.request.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    with lock:
                        mine.extend(chunk)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 256

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def text(self):
        """What came, connection by connection, a line apart."""
        with self.lock:
            return b"\n".join(bytes(b) for b in self.received).decode("utf-8", "replace")

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Device:
    """One host on its own view of the root, on its own loopback port."""

    def __init__(self, fleet, index, tls=False):
        self.fleet = fleet
        self.tls = tls
        self.tls_port = None
        self.name = "device%02d" % index
        self.dir = os.path.join(fleet.scratch, self.name)
        self.upper = os.path.join(self.dir, "upper")
        self.work = os.path.join(self.dir, "work")
        for d in (self.upper, self.work):
            os.makedirs(d)
        self.proc = None
        self.port = None
        self.token = None
        self.namespace = None

    def start(self):
        f = self.fleet
        mount = ["mount", "-t", "overlay", "overlay", "-o",
                 "lowerdir=%s,upperdir=%s,workdir=%s" % (f.image, self.upper, self.work), f.root]
        host = [os.path.join(f.root, "usr/sbin/vexo-webapi"), "serve", "--listen", "127.0.0.1:0",
                "--port-file", os.path.join(self.dir, "port"), "--log-stderr"]
        if self.tls:
            # HTTPS too, with the server certificate that the device's own CA issues (both
            # made at the first start, in the device's keys directory).
            host += ["--tls-listen", "127.0.0.1:0", "--tls-port-file", os.path.join(self.dir, "tls-port")]
        # unshare and sh exec what follows: the host keeps the pid that Popen returns.
        script = '%s && exec "$@"' % " ".join("'%s'" % a for a in mount)
        with open(os.path.join(self.dir, "log"), "wb") as log:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"] + host,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                preexec_fn=_die_with_parent)

    def wait_serving(self, bound=60):
        port_file = os.path.join(self.dir, "port")
        token_file = os.path.join(self.upper, "etc/vexo-webapi/token")
        files = [port_file, token_file] + ([os.path.join(self.dir, "tls-port")] if self.tls else [])

        def serving():
            if self.proc.poll() is not None:
                raise AssertionError("%s exited (%s): %s" % (self.name, self.proc.returncode, self.log()))
            return all(os.path.exists(p) and os.path.getsize(p) > 0 for p in files)

        eventually("%s serving (its port file and token)" % self.name, bound, serving)
        with open(port_file) as p:
            self.port = int(p.read().strip())
        with open(token_file) as t:
            self.token = t.read().strip()
        if self.tls:
            with open(os.path.join(self.dir, "tls-port")) as p:
                self.tls_port = int(p.read().strip())
        self.namespace = os.readlink("/proc/%d/ns/mnt" % self.proc.pid)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def ca(self):
        """The device CA's certificate, as the device made it (its upper layer)."""
        return os.path.join(self.upper, "var/lib/vexosyslog/keys/ca.crt")

    def log(self):
        try:
            with open(os.path.join(self.dir, "log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def call(self, api, method, params=None):
        """The reply of one method through the device's HTTP entry."""
        body = json.dumps({"api": api, "version": 1, "method": method, "params": params or {}})
        request = urllib.request.Request(
            self.url + "/webapi/entry", data=body.encode(), method="POST",
            headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def data(self, api, method, params=None):
        reply = self.call(api, method, params)
        if reply.get("success") is not True:
            raise AssertionError("%s %s %s: %s" % (self.name, api, method, json.dumps(reply)))
        return reply["data"]

    def instance(self):
        """The forwarding instance as the status tells: (pid, since), pid None when none runs."""
        i = self.data("VEXO.Core.SyslogForward", "status")["instance"]
        return (i.get("pid"), i.get("since"))

    def processes(self):
        """The pids of every process in the device's mount namespace."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/ns/mnt" % entry) == self.namespace:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def stop(self):
        """The forwarding instance stopped by the device's own command, the host by its pid;
        every process still in its namespace killed by pid. What is left: the pids that
        outlived it (none, when all went well)."""
        if self.proc is None:
            return []
        f = self.fleet
        if self.proc.poll() is None and self.namespace:
            subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "--",
                            os.path.join(f.root, "usr/sbin/vexo-syslogctl"), "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=20)
        if not self.namespace:
            return []
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            eventually("%s: no process left in its namespace" % self.name, 20,
                       lambda: not self.processes())
        except AssertionError:
            return self.processes()
        return []


class Fleet:
    """N devices of BUILD (a build directory whose root is BUILD/root), two receivers."""

    def __init__(self, build, count):
        self.build = os.path.abspath(build)
        self.root = os.path.join(self.build, "root")
        self.count = count
        self.scratch = tempfile.mkdtemp(prefix="fleet.", dir=self.build)
        self.image = os.path.join(self.scratch, "image")
        self.devices = []
        self.receivers = []
        self.made_root = False

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        subprocess.run(["cmake", "-DBUILD=" + self.build, "-DROOT=" + self.image, "-P",
                        os.path.join(REPO, "tests/device/stage_image.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        if not os.path.isdir(self.root):
            os.makedirs(self.root)
            self.made_root = True
        self.primary, self.backup = Receiver(), Receiver()
        self.receivers = [self.primary, self.backup]
        # The first device serves HTTPS too.
        self.devices = [Device(self, i + 1, tls=i == 0) for i in range(self.count)]
        for d in self.devices:
            d.start()
        for d in self.devices:
            d.wait_serving()

    def stop(self):
        left = {}
        for d in self.devices:
            pids = d.stop()
            if pids:
                left[d.name] = pids
        for r in self.receivers:
            r.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)
        if self.made_root:
            try:
                os.rmdir(self.root)
            except OSError:
                pass
        # The overlays lived in the devices' namespaces, gone with their last process; none
        # may have reached this one.
        mounted = [line for line in open("/proc/self/mountinfo") if self.scratch in line]
        if left or mounted or os.path.exists(self.scratch):
            raise AssertionError("the fleet left behind: processes %s, mounts %s, scratch %s" % (
                left, mounted, os.path.exists(self.scratch)))

    def inventory(self, path, extra=None):
        """An inventory of every device (its URL and token: the file is 0600)."""
        hosts = {}
        for d in self.devices:
            hosts[d.name] = {"vexo_url": d.url, "vexo_token": d.token}
            if d.tls:
                hosts[d.name].update(vexo_https_url="https://127.0.0.1:%d" % d.tls_port, vexo_ca=d.ca)
        group_vars = {"ansible_connection": "local",
                      "ansible_python_interpreter": "{{ ansible_playbook_python }}",
                      "primary_port": self.primary.port, "backup_port": self.backup.port}
        group_vars.update(extra or {})
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"devices": {"hosts": hosts, "vars": group_vars}}, f, indent=1)
        return path


def ansible_env(scratch):
    """The environment of an ansible-playbook run kept to the scratch directory: the tree's
    collection, no configuration file of the machine or the user, its own temporaries."""
    home = os.path.join(scratch, "ansible-home")
    os.makedirs(home, exist_ok=True)
    cfg = os.path.join(home, "ansible.cfg")
    with open(cfg, "w") as f:
        f.write("[defaults]\n")
    env = dict(os.environ)
    env.update(ANSIBLE_CONFIG=cfg, ANSIBLE_HOME=home, ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
               ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="false",
               ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="false",
               ANSIBLE_HOST_KEY_CHECKING="false", ANSIBLE_INVENTORY_UNPARSED_WARNING="false")
    return env


class Run:
    """The outcome of one ansible-playbook run (the fleet_report callback's record)."""

    def __init__(self, completed, seconds, report_path):
        self.returncode = completed.returncode
        self.seconds = seconds
        self.output = completed.stdout + completed.stderr
        try:
            with open(report_path) as f:
                self.report = json.load(f)
        except (OSError, ValueError):
            self.report = None
            return
        self.stats = self.report["stats"]

    def changed(self):
        return sorted(h for h, s in self.stats.items() if s.get("changed"))

    def failed(self):
        return sorted(h for h, s in self.stats.items() if s.get("failures") or s.get("unreachable"))

    def results(self, task):
        """Each host's result of the task named TASK."""
        for t in self.report["tasks"]:
            if t["name"] == task:
                return t["hosts"]
        raise AssertionError("no task %r in the run" % task)

    def why(self):
        if self.report is None:
            return "no report: %s" % self.output[-3000:]
        bad = {}
        for t in self.report["tasks"]:
            for h, r in t["hosts"].items():
                if (r.get("failed") and not r.get("ignore_errors")) or r.get("unreachable"):
                    bad.setdefault(h, r.get("msg"))
        return "failed hosts: %s; output: %s" % (json.dumps(dict(list(bad.items())[:5])),
                                                 self.output[-1500:])


def playbook(env, inventory, book, *args, forks=10, report=True):
    """One ansible-playbook run of BOOK over INVENTORY, its wall time measured; with REPORT,
    every task's result per host kept (the fleet_report callback)."""
    report_path = os.path.join(env["ANSIBLE_HOME"], "report.json")
    if os.path.exists(report_path):
        os.unlink(report_path)
    env = dict(env)
    if report:
        env.update(FLEET_REPORT=report_path, ANSIBLE_CALLBACK_PLUGINS=os.path.join(HERE, "callback_plugins"),
                   ANSIBLE_CALLBACKS_ENABLED="fleet_report")
    command = ["ansible-playbook", "-i", inventory, "--forks", str(forks), book] + list(args)
    start, cpu = time.monotonic(), os.times()
    completed = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=1500)
    run = Run(completed, time.monotonic() - start, report_path)
    end = os.times()
    # The controller's CPU: ansible-playbook and its forks (the devices are no children).
    run.cpu = end.children_user + end.children_system - cpu.children_user - cpu.children_system
    return run


if __name__ == "__main__":
    sys.exit("fleet.py is the fleet stage's library: run scripts/fleet")
