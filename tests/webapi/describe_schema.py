#!/usr/bin/env python3
"""The host's description of its methods is a sound JSON Schema document: every schema in
it is valid by JSON Schema 2020-12 (the dialect of OpenAPI 3.1), and the request body's
schema takes the requests the methods take and refuses the ones their checks refuse.

Usage: describe_schema.py VEXO-WEBAPI-PROGRAM
"""
import json
import subprocess
import sys
import warnings

import jsonschema

# Newer jsonschema releases deprecate RefResolver, which Debian 12's still needs.
warnings.filterwarnings("ignore", category=DeprecationWarning)

CASES = [
    # (what, request, accepted)
    ("a full set", {"api": "VEXO.Core.SyslogClient", "version": 1, "method": "set",
                    "params": {"enable": True, "server": "192.0.2.1", "port": 514,
                               "protocol": "tcp", "ssl": True, "format": "ietf",
                               "level_filter": "err,crit"}}, True),
    ("set with the switch only", {"api": "VEXO.Core.SyslogClient", "version": 1,
                                  "method": "set", "params": {"enable": False}}, True),
    ("get without params", {"api": "VEXO.Core.SyslogClient", "version": 1,
                            "method": "get"}, True),
    ("the host's own describe", {"api": "VEXO.WebAPI", "version": 1,
                                 "method": "describe", "params": {}}, True),
    ("a destination set", {"api": "VEXO.Core.SyslogForward.Destinations", "version": 1,
                           "method": "set", "params": {"destination": {"server": "x"}}}, True),
    ("a whole configuration applied", {"api": "VEXO.Core.SyslogForward.Config", "version": 1,
                                       "method": "apply",
                                       "params": {"state": "merged", "dry_run": True,
                                                  "destinations": [{"id": 2}]}}, True),
    ("a configuration state of another tool", {"api": "VEXO.Core.SyslogForward.Config",
                                               "version": 1, "method": "apply",
                                               "params": {"state": "present"}}, False),
    ("set without its switch", {"api": "VEXO.Core.SyslogClient", "version": 1,
                                "method": "set", "params": {"server": "192.0.2.1"}}, False),
    ("a switch that is text", {"api": "VEXO.Core.SyslogClient", "version": 1, "method": "set",
                               "params": {"enable": "yes"}}, False),
    ("a protocol not offered", {"api": "VEXO.Core.SyslogClient", "version": 1, "method": "set",
                                "params": {"enable": True, "protocol": "sctp"}}, False),
    ("a port past 32 bits", {"api": "VEXO.Core.SyslogClient", "version": 1, "method": "set",
                             "params": {"enable": True, "port": 2 ** 31}}, False),
    ("a port with a fraction", {"api": "VEXO.Core.SyslogClient", "version": 1,
                                "method": "set", "params": {"enable": True, "port": 1.5}}, False),
    ("no such method", {"api": "VEXO.Core.SyslogClient", "version": 1, "method": "drop",
                        "params": {}}, False),
    ("no such version", {"api": "VEXO.Core.SyslogClient", "version": 2, "method": "get"}, False),
]


def main():
    out = subprocess.run([sys.argv[1], "call", "VEXO.WebAPI", "1", "describe"], check=True,
                         capture_output=True, timeout=60).stdout
    reply = json.loads(out)
    assert reply["success"] is True, reply
    doc = reply["data"]
    assert doc["openapi"] == "3.1.0"
    validator_class = jsonschema.Draft202012Validator
    for name, schema in doc["components"]["schemas"].items():
        validator_class.check_schema(schema)
    body = doc["paths"]["/webapi/entry"]["post"]["requestBody"]["content"]
    resolver = jsonschema.RefResolver.from_schema(doc)
    request = validator_class(body["application/json"]["schema"], resolver=resolver)
    failed = 0
    for what, case, accepted in CASES:
        if request.is_valid(case) != accepted:
            failed += 1
            print(f"FAIL {what}: {'refused' if accepted else 'accepted'}: {json.dumps(case)}")
    replies = validator_class({"$ref": "#/components/schemas/Reply"}, resolver=resolver)
    for what, case, accepted in [
            ("a success", {"success": True, "data": None}, True),
            ("an error", {"success": False, "error": {"code": 120, "data": None}}, True),
            ("an error without its code", {"success": False, "error": {}}, False)]:
        if replies.is_valid(case) != accepted:
            failed += 1
            print(f"FAIL reply {what}: {json.dumps(case)}")
    passed = len(CASES) + 3 - failed
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
