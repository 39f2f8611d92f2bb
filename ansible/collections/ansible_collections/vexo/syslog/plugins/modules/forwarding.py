#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 VEXO; License: VEXO-firmware (see the collection's LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: forwarding
short_description: The syslog forwarding destinations of a VEXO device, as one desired state
description:
  - Reads and changes destinations 1 to 8 of a device's syslog forwarding through its web API
    (C(VEXO.Core.SyslogForward.Config) version 1, C(get) and C(apply)).
  - The device changes nothing and restarts nothing when the result equals what it stores and
    runs; the task is then reported unchanged.
  - In check mode the device answers what would change (a dry run) and stores nothing; with
    C(--diff) the destinations before and after are shown.
  - Runs on the controller (C(connection=local) or C(delegate_to=localhost)) and talks only
    to the device's public API.
version_added: 1.0.0
author:
  - VEXO firmware team (firmware@vexo.example)
options:
  url:
    description:
      - The device's address, C(https://NAME:8443) (or C(http://127.0.0.1:PORT) on loopback).
      - Plain HTTP to an address that is not loopback is refused, as the token would cross the
        network in the clear.
    type: str
    required: true
  token:
    description:
      - The device's bearer token (the content of its token file). Keep it in a vault.
    type: str
    required: true
  validate_certs:
    description:
      - Whether the device's HTTPS certificate is verified (against O(ca_path) when given).
    type: bool
    default: true
  ca_path:
    description:
      - The device CA's certificate (the settings page's "Download the device's CA certificate").
    type: path
  timeout:
    description:
      - Seconds each request may take.
    type: int
    default: 30
  state:
    description:
      - C(merged) changes the given fields of each given destination; a new id is added with
        defaults for the fields not given.
      - C(replaced) replaces each given destination whole (a field not given is its default);
        the others are untouched.
      - C(overridden) makes the list the whole state; a stored destination not given is
        removed (destination 1 is switched off with defaults).
      - C(deleted) removes the given ids (destination 1 is switched off with defaults); with
        no O(config), every destination is removed and destination 1 switched off.
      - C(gathered) reads the stored destinations and their etag, and changes nothing.
    type: str
    choices: [merged, replaced, overridden, deleted, gathered]
    default: merged
  config:
    description:
      - The destinations, each with its id. Required with C(merged), C(replaced) and
        C(overridden) (an empty list with C(overridden) removes everything).
    type: list
    elements: dict
    suboptions:
      id:
        description: The destination's number; 1 is the syslog client's own.
        type: int
        required: true
      enable:
        description: Whether it forwards.
        type: bool
      server:
        description: Host name or address of the receiver.
        type: str
      port:
        description: The receiver's port, 1 to 65535.
        type: int
      transport:
        description: How records travel.
        type: str
        choices: [udp, tcp, tls, relp, relp-tls]
      format:
        description: The record format.
        type: str
        choices: [bsd, ietf]
      level_filter:
        description: Comma-separated severity words; an empty text forwards every severity.
        type: str
      app_filter:
        description: Which applications' records are forwarded.
        type: dict
        suboptions:
          fabric: {description: The application's records., type: bool}
          gateway: {description: The application's records., type: bool}
          parcel: {description: The application's records., type: bool}
          webdesk: {description: The application's records., type: bool}
          lanshare: {description: The application's records., type: bool}
          diskwire: {description: The application's records., type: bool}
          cardimport: {description: The application's records., type: bool}
          vault: {description: The application's records., type: bool}
          offsite: {description: The application's records., type: bool}
          rmc: {description: The application's records., type: bool}
      backup_of:
        description:
          - The destination whose backup this one is (it takes records only while that one
            cannot); C(0) for none.
        type: int
      time_zone:
        description: The zone of the records' time stamps (RFC 5424 ones carry its offset).
        type: str
        choices: [local, utc]
      record_facility:
        description: The facility the records are sent with; C(kept) sends each one's own.
        type: str
        choices: [kept, local0, local1, local2, local3, local4, local5, local6, local7]
      host_name:
        description:
          - The host name the records carry, the device's as it names itself, its first label,
            its fully qualified name, or O(config[].host_text).
        type: str
        choices: [device, short, fqdn, fixed]
      host_text:
        description: The host name sent with O(config[].host_name=fixed).
        type: str
      sequence:
        description:
          - Number the records in RFC 5424 structured data (C([meta sequenceId="N"]) with the
            instance's identity), so a collector sees gaps and duplicates; IETF format only.
        type: bool
      max_record_bytes:
        description:
          - The largest record in bytes, its header counted; longer ones are cut at a
            character's boundary and counted. C(0) for the service's bound (8096).
          - 480 to 65507 over UDP, to 1048576 over TCP or TLS.
        type: int
      source_address:
        description:
          - The device's address the records leave from (UDP only); empty for the system's
            choice.
        type: str
      tls_ca:
        description:
          - The CA that verifies the server, the syslog client's or the one uploaded for this
            destination (the destinations API's C(upload_tls); destinations 2 to 8).
        type: str
        choices: [default, own]
      tls_client_cert:
        description:
          - The client certificate presented, the device's or the one uploaded for this
            destination (C(upload_tls)).
        type: str
        choices: [device, own]
      tls_peers:
        description:
          - Host names the server's certificate may carry in place of the server (a first label
            C(*) matches one label); empty for the server itself. Not with
            O(config[].tls_fingerprints).
        type: list
        elements: str
      tls_fingerprints:
        description:
          - SHA-256 fingerprints (C(SHA256:XX:...:XX)) of the server certificates accepted, its
            chain still verified; empty for none pinned.
        type: list
        elements: str
  if_match:
    description:
      - An etag read before (for example by C(state=gathered)); the device refuses the change
        (code 5010) and stores nothing when its configuration is no longer the one read.
      - Without it, the module reads the configuration and applies over what it read, reading
        again when another writer came between.
    type: str
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - The device answers code 5002, 5003 or 5004 when it stored the configuration but its
    forwarding service did not start, stop or restart; the task then fails and is reported
    changed.
'''

EXAMPLES = r'''
- name: A primary receiver and its backup
  vexo.syslog.forwarding:
    url: "https://{{ inventory_hostname }}:8443"
    token: "{{ vexo_token }}"
    ca_path: files/device-ca.crt
    state: overridden
    config:
      - id: 1
        enable: true
        server: logs1.example.net
        port: 6514
        transport: tls
        format: ietf
      - id: 2
        enable: true
        server: logs2.example.net
        port: 6514
        transport: tls
        format: ietf
        backup_of: 1
  delegate_to: localhost

- name: Read what is stored
  vexo.syslog.forwarding:
    url: "https://{{ inventory_hostname }}:8443"
    token: "{{ vexo_token }}"
    ca_path: files/device-ca.crt
    state: gathered
  delegate_to: localhost
  register: stored

- name: Change the port, only if nobody changed the configuration since it was read
  vexo.syslog.forwarding:
    url: "https://{{ inventory_hostname }}:8443"
    token: "{{ vexo_token }}"
    ca_path: files/device-ca.crt
    config:
      - id: 1
        port: 10514
    if_match: "{{ stored.etag }}"
  delegate_to: localhost
'''

RETURN = r'''
gathered:
  description: The stored destinations, in id order, with defaults filled in.
  returned: when O(state=gathered)
  type: list
  elements: dict
etag:
  description: The etag of the configuration (after the change, or what it would be after).
  returned: always
  type: str
before:
  description: The destinations before the change.
  returned: when O(state) is not C(gathered)
  type: list
  elements: dict
after:
  description: The destinations after the change (or as they would be, in check mode).
  returned: when O(state) is not C(gathered)
  type: list
  elements: dict
changes:
  description:
    - Per destination that changes, C(id), C(action) (C(added), C(changed), C(removed)),
      C(before), C(after) and the names of the changed C(fields), as the device answered.
  returned: when O(state) is not C(gathered)
  type: list
  elements: dict
restart:
  description: Whether the forwarding instance is (or would be) started, restarted or stopped.
  returned: when O(state) is not C(gathered)
  type: bool
check:
  description: The forwarding engine's check of the configuration it would run (C(passed), C(reason)).
  returned: when O(state) is not C(gathered)
  type: dict
current_etag:
  description: The device's etag when it refused a stale O(if_match).
  returned: failure with code 5010
  type: str
code:
  description: The device's error code.
  returned: failure
  type: int
'''

import copy

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vexo.syslog.plugins.module_utils.webapi import (
    CONNECTION_ARGS, SERVICE_FAILURES, DeviceAPI, DeviceError)

API = 'VEXO.Core.SyslogForward.Config'
APP_KEYS = ('fabric', 'gateway', 'parcel', 'webdesk', 'lanshare', 'diskwire', 'cardimport',
            'vault', 'offsite', 'rmc')
# How often an apply without if_match reads again when another writer came between.
TRIES = 3

DESTINATION_OPTIONS = dict(
    id=dict(type='int', required=True),
    enable=dict(type='bool'),
    server=dict(type='str'),
    port=dict(type='int'),
    transport=dict(type='str', choices=['udp', 'tcp', 'tls', 'relp', 'relp-tls']),
    format=dict(type='str', choices=['bsd', 'ietf']),
    level_filter=dict(type='str'),
    app_filter=dict(type='dict', options=dict((k, dict(type='bool')) for k in APP_KEYS)),
    backup_of=dict(type='int'),
    time_zone=dict(type='str', choices=['local', 'utc']),
    record_facility=dict(type='str', choices=['kept'] + ['local%d' % n for n in range(8)]),
    host_name=dict(type='str', choices=['device', 'short', 'fqdn', 'fixed']),
    host_text=dict(type='str'),
    sequence=dict(type='bool'),
    max_record_bytes=dict(type='int'),
    source_address=dict(type='str'),
    tls_ca=dict(type='str', choices=['default', 'own']),
    tls_client_cert=dict(type='str', choices=['device', 'own']),
    tls_peers=dict(type='list', elements='str'),
    tls_fingerprints=dict(type='list', elements='str'),
)


def wanted(config):
    """The destinations as the device takes them: only the fields given, backup_of 0 as none."""
    destinations = []
    for entry in config or []:
        d = dict((k, v) for k, v in entry.items() if v is not None and k != 'app_filter')
        if entry.get('app_filter') is not None:
            d['app_filter'] = dict((k, v) for k, v in entry['app_filter'].items() if v is not None)
        for field in ('backup_of', 'max_record_bytes'):
            if field in d and d[field] == 0:
                d[field] = None
        destinations.append(d)
    return destinations


def applied(before, changes):
    """BEFORE with the device's CHANGES made: the destinations after, in id order."""
    by_id = dict((d['id'], d) for d in copy.deepcopy(before))
    for change in changes:
        if change.get('action') == 'removed' or change.get('after') is None:
            by_id.pop(change['id'], None)
        else:
            by_id[change['id']] = change['after']
    return [by_id[k] for k in sorted(by_id)]


def main():
    argument_spec = dict(CONNECTION_ARGS)
    argument_spec.update(
        state=dict(type='str', default='merged',
                   choices=['merged', 'replaced', 'overridden', 'deleted', 'gathered']),
        config=dict(type='list', elements='dict', options=DESTINATION_OPTIONS),
        if_match=dict(type='str'),
    )
    module = AnsibleModule(
        argument_spec=argument_spec,
        required_if=[('state', 'merged', ['config']), ('state', 'replaced', ['config']),
                     ('state', 'overridden', ['config'])],
        supports_check_mode=True,
    )
    state = module.params['state']
    try:
        device = DeviceAPI(module.params)
    except DeviceError as e:
        module.fail_json(msg=str(e))

    if state == 'gathered':
        if module.params['config']:
            module.fail_json(msg='state=gathered reads the whole configuration and takes no config')
        try:
            data = device.call(API, 'get')
        except DeviceError as e:
            module.fail_json(msg=str(e), code=e.code)
        module.exit_json(changed=False, gathered=data['destinations'], etag=data['etag'])

    destinations = wanted(module.params['config'])
    ids = [d['id'] for d in destinations]
    if len(set(ids)) != len(ids):
        module.fail_json(msg='config names a destination more than once: %s' % sorted(ids))
    if_match = module.params['if_match']

    for attempt in range(TRIES):
        try:
            # The apply goes over what was read, so before and after are exactly the device's.
            # A given etag is the device's to judge.
            stored = device.call(API, 'get')
            reply = device.call(API, 'apply', {
                'state': state, 'destinations': destinations,
                'if_match': stored['etag'] if if_match is None else if_match,
                'dry_run': module.check_mode})
            break
        except DeviceError as e:
            if e.code == 5010 and if_match is None and attempt + 1 < TRIES:
                continue
            failure = dict(msg=str(e), code=e.code)
            if e.code == 5010 and isinstance(e.data, dict):
                failure['current_etag'] = e.data.get('etag')
            if e.code in SERVICE_FAILURES and isinstance(e.data, dict) and e.data.get('stored'):
                failure.update(changed=True, etag=e.data.get('etag'))
            module.fail_json(**failure)

    before = stored['destinations']
    changes = reply.get('diff') or []
    after = applied(before, changes)
    result = dict(changed=bool(reply.get('changed')), etag=reply.get('etag'), before=before,
                  after=after, changes=changes, restart=bool(reply.get('restart')),
                  check=reply.get('check'))
    if module._diff:
        result['diff'] = dict(before={'destinations': before}, after={'destinations': after})
    check = reply.get('check') or {}
    if check.get('passed') is False:
        result['msg'] = ('the forwarding engine refuses the configuration: %s' % check.get('reason'))
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
