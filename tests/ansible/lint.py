"""The collection's lint, the parts of ansible-test sanity that run offline: each module's
documented options are its argument_spec (names, types, defaults, choices, required,
no_log, suboptions), ansible-doc renders it, ansible-galaxy builds the collection, the Python is pycodestyle-clean by ansible-test's
rules, the YAML yamllint-clean, and the fleet's playbooks pass --syntax-check.

Run with Debian's Python (where ansible-core is): /usr/bin/python3 tests/ansible/lint.py
"""
import glob
import importlib
import os
import subprocess
import sys
import tempfile

import yaml

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTIONS = os.path.join(REPO, "ansible", "collections")
COLLECTION = os.path.join(COLLECTIONS, "ansible_collections", "vexo", "syslog")
sys.path.insert(0, COLLECTIONS)
# ansible-test's pep8 rules: its ignore list and line length.
PEP8_IGNORE = "E402,W503,W504,E741"
MAX_LINE = 160


class Captured(Exception):
    pass


def argument_spec(name):
    """The argument_spec (and the AnsibleModule's other arguments) that module NAME builds."""
    module = importlib.import_module("ansible_collections.vexo.syslog.plugins.modules." + name)
    seen = {}

    def capture(**kwargs):
        seen.update(kwargs)
        raise Captured()

    module.AnsibleModule = capture
    try:
        module.main()
    except Captured:
        pass
    return module, seen


def compare(where, documented, arguments, faults):
    """Every option documented as the argument_spec has it, and the other way round."""
    for name in sorted(set(documented) | set(arguments)):
        here = "%s.%s" % (where, name)
        if name not in arguments:
            faults.append("%s: documented, not in the argument_spec" % here)
            continue
        if name not in documented:
            faults.append("%s: in the argument_spec, not documented" % here)
            continue
        d, s = documented[name], arguments[name]
        if not d.get("description"):
            faults.append("%s: no description" % here)
        for key, fallback in (("type", "str"), ("default", None), ("choices", None),
                              ("required", False), ("elements", None)):
            if d.get(key, fallback) != s.get(key, fallback):
                faults.append("%s: %s documented %r, argument_spec %r"
                              % (here, key, d.get(key, fallback), s.get(key, fallback)))
        if name in ("token", "password") and not s.get("no_log"):
            faults.append("%s: a secret without no_log" % here)
        if "suboptions" in d or "options" in s:
            compare(here, d.get("suboptions", {}), s.get("options", {}), faults)


def run(command, faults, what, env=None):
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    if done.returncode != 0:
        faults.append("%s: %s" % (what, (done.stdout + done.stderr).strip()[-3000:]))


def main():
    faults = []
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_NOCOLOR="1",
               ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="false")
    modules = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(COLLECTION, "plugins/modules/*.py")))
    if not modules:
        faults.append("no modules in %s" % COLLECTION)
    for name in modules:
        module, seen = argument_spec(name)
        for section in ("DOCUMENTATION", "EXAMPLES", "RETURN"):
            if not getattr(module, section, "").strip():
                faults.append("%s: no %s" % (name, section))
        doc = yaml.safe_load(module.DOCUMENTATION)
        if doc.get("module") != name:
            faults.append("%s: DOCUMENTATION names module %r" % (name, doc.get("module")))
        yaml.safe_load(module.EXAMPLES)
        yaml.safe_load(module.RETURN)
        compare(name, doc.get("options", {}), seen.get("argument_spec", {}), faults)
        if not seen.get("supports_check_mode"):
            faults.append("%s: does not support check mode" % name)
        run(["ansible-doc", "-t", "module", "vexo.syslog." + name], faults, "ansible-doc " + name, env)
    python = glob.glob(os.path.join(COLLECTION, "plugins/**/*.py"), recursive=True) + \
        glob.glob(os.path.join(REPO, "tests/ansible/*.py")) + glob.glob(os.path.join(REPO, "tests/fleet/**/*.py"), recursive=True) + \
        glob.glob(os.path.join(REPO, "benchmarks/fleet.py"))
    run(["pycodestyle", "--max-line-length=%d" % MAX_LINE, "--ignore=" + PEP8_IGNORE] + python, faults, "pycodestyle")
    playbooks = sorted(glob.glob(os.path.join(REPO, "tests/fleet/*.yml")) + glob.glob(os.path.join(REPO, "benchmarks/fleet/*.yml")))
    ymls = playbooks + glob.glob(os.path.join(COLLECTION, "**/*.yml"), recursive=True)
    run(["yamllint", "-d", "{extends: default, rules: {line-length: {max: %d}, document-start: disable}}" % MAX_LINE] + ymls,
        faults, "yamllint")
    # galaxy.yml as ansible-galaxy reads it: the collection builds into a tarball.
    with tempfile.TemporaryDirectory() as out:
        run(["ansible-galaxy", "collection", "build", COLLECTION, "--output-path", out], faults,
            "ansible-galaxy collection build", env)
    inventory = "localhost,"
    for book in playbooks:
        run(["ansible-playbook", "-i", inventory, "--syntax-check", book], faults, "syntax-check " + book, env)
    for fault in faults:
        print("lint: " + fault)
    print("lint: %d modules, %d Python files, %d playbooks: %s" % (
        len(modules), len(python), len(playbooks), "%d faults" % len(faults) if faults else "clean"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
