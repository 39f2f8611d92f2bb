"""The collection's modules as Ansible runs them (one process, its arguments as a JSON file),
against a scripted device on 127.0.0.1: what each request carried, and what the task reports
for each of the device's answers.

Run with Debian's Python (where ansible-core is): /usr/bin/python3 tests/ansible/modules_test.py
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTIONS = os.path.join(REPO, "ansible", "collections")
MODULES = "ansible_collections.vexo.syslog.plugins.modules."
CONFIG = "VEXO.Core.SyslogForward.Config"
TOKEN = "t0ken-that-must-never-show"
ETAG = "a" * 64
NEW_ETAG = "b" * 64


def destination(id, **fields):
    d = {"id": id, "enable": False, "server": "", "port": 514, "transport": "udp", "format": "bsd",
         "level_filter": "", "app_filter": {}, "backup_of": None}
    d.update(fields)
    return d


STORED = [destination(1, enable=True, server="10.0.0.1")]


def ok(data):
    return {"success": True, "data": data}


def error(code, data):
    return {"success": False, "error": {"code": code, "data": data}}


class Device:
    """Answers each request with the next scripted reply of its (api, method); keeps what came."""

    def __init__(self):
        self.script = {}
        self.requests = []
        device = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                device.requests.append({"auth": self.headers.get("Authorization"), "body": body})
                key = (body["api"], body["method"])
                status, reply = device.script[key].pop(0) if device.script.get(key) else (
                    404, {"success": False, "error": {"code": 102, "data": "no such method"}})
                text = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, api, method, *replies, status=200):
        self.script.setdefault((api, method), []).extend((status, r) for r in replies)

    def calls(self):
        return [(r["body"]["api"], r["body"]["method"], r["body"]["params"]) for r in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run(module, args, check=False, diff=False):
    """The module's result (its JSON output) and its whole output text."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump({"ANSIBLE_MODULE_ARGS": dict(args, _ansible_check_mode=check, _ansible_diff=diff)}, f)
    try:
        env = dict(os.environ, PYTHONPATH=COLLECTIONS)
        out = subprocess.run([sys.executable, "-m", MODULES + module, f.name], env=env,
                             capture_output=True, text=True, timeout=120)
    finally:
        os.unlink(f.name)
    text = out.stdout + out.stderr
    try:
        return json.loads(out.stdout), text
    except ValueError:
        raise AssertionError("no JSON from %s: %s" % (module, text))


class ModuleTest(unittest.TestCase):
    def setUp(self):
        self.device = Device()
        self.addCleanup(self.device.close)

    def args(self, **more):
        return dict({"url": self.device.url, "token": TOKEN}, **more)


class ForwardingTest(ModuleTest):
    def apply_reply(self, changed=True, diff=None, **more):
        data = {"changed": changed, "etag": NEW_ETAG, "dry_run": False, "restart": changed,
                "diff": diff if diff is not None else []}
        data.update(more)
        return ok(data)

    def test_gathered_reads_the_document_and_changes_nothing(self):
        self.device.answer(CONFIG, "get", ok({"etag": ETAG, "destinations": STORED}))
        result, _ = run("forwarding", self.args(state="gathered"))
        self.assertEqual(result["gathered"], STORED)
        self.assertEqual(result["etag"], ETAG)
        self.assertFalse(result["changed"])
        self.assertEqual(self.device.calls(), [(CONFIG, "get", {})])
        self.assertEqual(self.device.requests[0]["auth"], "Bearer " + TOKEN)

    def test_apply_sends_only_the_given_fields_over_the_etag_read(self):
        new = destination(2, enable=True, server="10.0.0.2", port=6514, transport="tls", backup_of=1)
        self.device.answer(CONFIG, "get", ok({"etag": ETAG, "destinations": STORED}))
        self.device.answer(CONFIG, "apply", self.apply_reply(diff=[
            {"id": 2, "action": "added", "before": None, "after": new, "fields": []}]))
        config = [{"id": 2, "enable": True, "server": "10.0.0.2", "port": 6514, "transport": "tls",
                   "backup_of": 1, "app_filter": {"vault": True}},
                  {"id": 1, "backup_of": 0, "level_filter": ""}]
        result, _ = run("forwarding", self.args(state="merged", config=config), diff=True)
        apply = self.device.calls()[1]
        self.assertEqual(apply[:2], (CONFIG, "apply"))
        self.assertEqual(apply[2], {
            "state": "merged", "if_match": ETAG, "dry_run": False,
            "destinations": [{"id": 2, "enable": True, "server": "10.0.0.2", "port": 6514,
                              "transport": "tls", "backup_of": 1, "app_filter": {"vault": True}},
                             {"id": 1, "backup_of": None, "level_filter": ""}]})
        self.assertTrue(result["changed"])
        self.assertEqual(result["etag"], NEW_ETAG)
        self.assertEqual(result["before"], STORED)
        self.assertEqual(result["after"], STORED + [new])
        self.assertEqual(result["diff"], {"before": {"destinations": STORED},
                                          "after": {"destinations": STORED + [new]}})

    def test_wire_options_are_sent_as_the_device_takes_them(self):
        self.device.answer(CONFIG, "get", ok({"etag": ETAG, "destinations": STORED}))
        self.device.answer(CONFIG, "apply", self.apply_reply(diff=[]))
        config = [{"id": 2, "sequence": True, "max_record_bytes": 1472,
                   "source_address": "192.0.2.10"},
                  {"id": 1, "sequence": False, "max_record_bytes": 0, "source_address": ""}]
        run("forwarding", self.args(state="merged", config=config))
        self.assertEqual(self.device.calls()[1][2]["destinations"], [
            {"id": 2, "sequence": True, "max_record_bytes": 1472, "source_address": "192.0.2.10"},
            {"id": 1, "sequence": False, "max_record_bytes": None, "source_address": ""}])

    def test_check_mode_is_a_dry_run(self):
        changed = destination(1, enable=True, server="10.0.0.1", port=10514)
        self.device.answer(CONFIG, "get", ok({"etag": ETAG, "destinations": STORED}))
        self.device.answer(CONFIG, "apply", self.apply_reply(
            dry_run=True, check={"passed": True, "reason": None},
            diff=[{"id": 1, "action": "changed", "before": STORED[0], "after": changed,
                   "fields": ["port"]}]))
        result, _ = run("forwarding", self.args(config=[{"id": 1, "port": 10514}]), check=True, diff=True)
        self.assertTrue(self.device.calls()[1][2]["dry_run"])
        self.assertTrue(result["changed"])
        self.assertEqual(result["after"], [changed])
        self.assertEqual(result["changes"][0]["fields"], ["port"])

    def test_removed_destinations_leave_the_after(self):
        two = destination(2, enable=True, server="10.0.0.2")
        self.device.answer(CONFIG, "get", ok({"etag": ETAG, "destinations": STORED + [two]}))
        self.device.answer(CONFIG, "apply", self.apply_reply(diff=[
            {"id": 2, "action": "removed", "before": two, "after": None, "fields": []}]))
        result, _ = run("forwarding", self.args(state="deleted", config=[{"id": 2}]))
        self.assertEqual(self.device.calls()[1][2]["destinations"], [{"id": 2}])
        self.assertEqual(result["after"], STORED)

    def test_unchanged_is_reported_unchanged(self):
        self.device.answer(CONFIG, "get", ok({"etag": ETAG, "destinations": STORED}))
        self.device.answer(CONFIG, "apply", self.apply_reply(changed=False, etag=ETAG))
        result, _ = run("forwarding", self.args(state="replaced", config=[STORED[0]]), diff=True)
        self.assertFalse(result["changed"])
        self.assertFalse(result["restart"])
        self.assertEqual(result["before"], result["after"])

    def test_another_writer_between_read_and_apply_is_read_again(self):
        self.device.answer(CONFIG, "get", ok({"etag": ETAG, "destinations": STORED}),
                           ok({"etag": NEW_ETAG, "destinations": STORED}))
        self.device.answer(CONFIG, "apply", error(5010, {"etag": NEW_ETAG}), self.apply_reply(changed=False))
        result, _ = run("forwarding", self.args(config=[{"id": 1, "port": 514}]))
        self.assertFalse(result.get("failed"), result)
        self.assertEqual([c[2].get("if_match") for c in self.device.calls()], [None, ETAG, None, NEW_ETAG])

    def test_failures(self):
        # (label, given if_match, apply's reply, what the task reports)
        cases = [
            ("refused", None, error(120, {"destination": 2, "name": "port", "reason": "must be 1 to 65535"}),
             {"changed": False, "code": 120, "msg": "destination 2: port: must be 1 to 65535"}),
            ("stale etag given", ETAG, error(5010, {"etag": NEW_ETAG}),
             {"changed": False, "code": 5010, "current_etag": NEW_ETAG}),
            ("stored, not started", None,
             error(5002, {"stored": True, "etag": NEW_ETAG, "reason": "rsyslogd exited"}),
             {"changed": True, "code": 5002, "etag": NEW_ETAG, "msg": "did not start (5002): rsyslogd exited"}),
            ("the engine refuses it", None,
             self.apply_reply(dry_run=True, check={"passed": False, "reason": "the forwarding service refused"}),
             {"msg": "the forwarding service refused"}),
        ]
        for label, if_match, reply, expected in cases:
            with self.subTest(label):
                self.device.requests.clear()
                self.device.answer(CONFIG, "get", ok({"etag": ETAG, "destinations": STORED}))
                self.device.answer(CONFIG, "apply", reply)
                args = self.args(config=[{"id": 2, "port": 0}])
                if if_match:
                    args["if_match"] = if_match
                result, text = run("forwarding", args, check=label == "the engine refuses it")
                self.assertTrue(result.get("failed"), result)
                for key, value in expected.items():
                    if key == "msg":
                        self.assertIn(value, result["msg"])
                    elif key == "changed":  # a failure without "changed" is reported unchanged
                        self.assertEqual(bool(result.get("changed")), value)
                    else:
                        self.assertEqual(result.get(key), value, key)
                self.assertEqual(len(self.device.calls()), 2, "a failure is not retried")
                self.assertNotIn(TOKEN, text)

    def test_refusals_before_any_request(self):
        cases = [
            ("plain HTTP beyond loopback", dict(url="http://device.example:8080", state="gathered"),
             "so that the token is not sent in the clear"),
            ("no URL scheme", dict(url="device.example", state="gathered"), "url must be https://"),
            ("merged needs config", dict(state="merged"), "config"),
            ("an id twice", dict(config=[{"id": 2}, {"id": 2}]), "more than once"),
            ("a transport it does not know", dict(config=[{"id": 2, "transport": "relp-udp"}]), "transport"),
            ("an application it does not know", dict(config=[{"id": 2, "app_filter": {"mail": True}}]), "mail"),
        ]
        for label, args, said in cases:
            with self.subTest(label):
                result, text = run("forwarding", self.args(**args))
                self.assertTrue(result.get("failed"), result)
                self.assertIn(said, result["msg"])
                self.assertNotIn(TOKEN, text)
        self.assertEqual(self.device.calls(), [])

    def test_host_fault_is_said_with_its_code(self):
        self.device.answer(CONFIG, "get", {"success": False, "error": {
            "code": 105, "data": "no valid bearer token"}}, status=401)
        result, _ = run("forwarding", self.args(state="gathered"))
        self.assertTrue(result["failed"])
        self.assertEqual(result["code"], 105)
        self.assertIn("no valid bearer token", result["msg"])

    def test_https_is_verified_against_the_given_ca(self):
        # The scripted device speaks plain HTTP: an https URL to it fails in the handshake,
        # and nothing goes out unverified.
        result, _ = run("forwarding", self.args(url=self.device.url.replace("http", "https"),
                                                state="gathered", ca_path=os.devnull))
        self.assertTrue(result["failed"])
        self.assertIn("cannot reach", result["msg"])
        self.assertEqual(self.device.calls(), [])


class TestRecordTest(ModuleTest):
    def test_requests(self):
        cases = [
            ("a stored destination", {"id": 2}, ("VEXO.Core.SyslogForward.Destinations", {"id": 2})),
            ("a described server over TLS", {"server": "10.0.0.9", "port": 6514, "transport": "tls",
                                             "format": "ietf", "server_type": "ip"},
             ("VEXO.Core.SyslogClient", {"enable": True, "server": "10.0.0.9", "port": 6514,
                                         "protocol": "tcp", "ssl": True, "format": "ietf",
                                         "server_type": "ip"})),
            ("a described server over UDP", {"server": "logs"},
             ("VEXO.Core.SyslogClient", {"enable": True, "server": "logs", "port": 514,
                                         "protocol": "udp", "ssl": False, "format": "bsd"})),
        ]
        for label, args, (api, params) in cases:
            with self.subTest(label):
                self.device.requests.clear()
                self.device.answer(api, "test", ok(None))
                result, _ = run("test_record", self.args(**args))
                self.assertEqual(self.device.calls(), [(api, "test", params)])
                self.assertEqual((result["changed"], result["sent"]), (False, True))

    def test_not_sent_fails(self):
        self.device.answer("VEXO.Core.SyslogForward.Destinations", "test", error(5005, None))
        result, _ = run("test_record", self.args(id=1))
        self.assertTrue(result["failed"])
        self.assertEqual(result["code"], 5005)

    def test_check_mode_sends_nothing(self):
        result, _ = run("test_record", self.args(id=1), check=True)
        self.assertEqual((result["changed"], result["sent"]), (False, False))
        self.assertEqual(self.device.calls(), [])

    def test_id_or_server(self):
        for args in ({}, {"id": 1, "server": "logs"}):
            with self.subTest(args):
                result, _ = run("test_record", self.args(**args))
                self.assertTrue(result["failed"])
        self.assertEqual(self.device.calls(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
