# The fleet stage's record of a playbook run: every task's result per host and the run's
# stats, written as JSON to the file named by FLEET_REPORT when the run ends.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = '''
name: fleet_report
type: aggregate
short_description: Writes each task's result per host and the stats to $FLEET_REPORT
description: The fleet stage reads it; the run's own output stays the default callback's.
'''

import json
import os

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'fleet_report'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.tasks = []
        self.by_uuid = {}

    def v2_playbook_on_task_start(self, task, is_conditional):
        entry = {'name': task.get_name(), 'hosts': {}}
        self.tasks.append(entry)
        self.by_uuid[task._uuid] = entry

    def _record(self, result, **extra):
        entry = self.by_uuid.get(result._task._uuid)
        if entry is None:
            return
        r = dict(result._result)
        r.update(extra)
        entry['hosts'][result._host.get_name()] = r

    def v2_runner_on_ok(self, result):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=True)

    def v2_runner_on_unreachable(self, result):
        self._record(result, unreachable=True)

    def v2_runner_on_skipped(self, result):
        self._record(result, skipped=True)

    def v2_playbook_on_stats(self, stats):
        hosts = sorted(stats.processed.keys())
        report = {'tasks': self.tasks, 'stats': dict((h, stats.summarize(h)) for h in hosts)}
        path = os.environ.get('FLEET_REPORT')
        if path:
            with open(path, 'w') as f:
                json.dump(report, f, default=str)
