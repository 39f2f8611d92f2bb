#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 VEXO; License: VEXO-firmware (see the collection's LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: test_record
short_description: Sends one test record from a VEXO device
description:
  - With O(id), the device sends one test record to what it stores for that destination
    (C(VEXO.Core.SyslogForward.Destinations) C(test)).
  - With O(server), it sends one to the server the task describes, storing nothing
    (C(VEXO.Core.SyslogClient) C(test)).
  - The task fails when the record was not sent (the device's code 5005). It never changes
    the device's configuration; in check mode nothing is sent.
  - Runs on the controller (C(connection=local) or C(delegate_to=localhost)).
version_added: 1.0.0
author:
  - VEXO firmware team (firmware@vexo.example)
options:
  url:
    description:
      - The device's address, C(https://NAME:8443) (or C(http://127.0.0.1:PORT) on loopback).
    type: str
    required: true
  token:
    description: The device's bearer token.
    type: str
    required: true
  validate_certs:
    description: Whether the device's HTTPS certificate is verified (against O(ca_path) when given).
    type: bool
    default: true
  ca_path:
    description: The device CA's certificate.
    type: path
  timeout:
    description: Seconds the request may take (a test record over TCP or TLS may wait for its server).
    type: int
    default: 60
  id:
    description: A stored destination, 1 to 8.
    type: int
  server:
    description: The receiver's host name or address.
    type: str
  port:
    description: The receiver's port.
    type: int
    default: 514
  transport:
    description: How the record travels.
    type: str
    choices: [udp, tcp, tls]
    default: udp
  format:
    description: The record format.
    type: str
    choices: [bsd, ietf]
    default: bsd
  server_type:
    description: What O(server) is, when the device should judge it as such.
    type: str
    choices: [name, fqdn, ip]
'''

EXAMPLES = r'''
- name: A test record to each stored destination
  vexo.syslog.test_record:
    url: "https://{{ inventory_hostname }}:8443"
    token: "{{ vexo_token }}"
    ca_path: files/device-ca.crt
    id: "{{ item }}"
  loop: [1, 2]
  delegate_to: localhost

- name: A test record to a receiver before it is configured
  vexo.syslog.test_record:
    url: "https://{{ inventory_hostname }}:8443"
    token: "{{ vexo_token }}"
    ca_path: files/device-ca.crt
    server: logs1.example.net
    port: 6514
    transport: tls
    format: ietf
  delegate_to: localhost
'''

RETURN = r'''
sent:
  description: Whether the record was sent (false in check mode).
  returned: success
  type: bool
code:
  description: The device's error code (5005 when the record was not sent).
  returned: failure
  type: int
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vexo.syslog.plugins.module_utils.webapi import (
    CONNECTION_ARGS, DeviceAPI, DeviceError)


def main():
    argument_spec = dict(CONNECTION_ARGS)
    argument_spec.update(
        timeout=dict(type='int', default=60),
        id=dict(type='int'),
        server=dict(type='str'),
        port=dict(type='int', default=514),
        transport=dict(type='str', choices=['udp', 'tcp', 'tls'], default='udp'),
        format=dict(type='str', choices=['bsd', 'ietf'], default='bsd'),
        server_type=dict(type='str', choices=['name', 'fqdn', 'ip']),
    )
    module = AnsibleModule(argument_spec=argument_spec, mutually_exclusive=[('id', 'server')],
                           required_one_of=[('id', 'server')], supports_check_mode=True)
    p = module.params
    try:
        device = DeviceAPI(p)
    except DeviceError as e:
        module.fail_json(msg=str(e))
    if p['id'] is not None:
        api, params = 'VEXO.Core.SyslogForward.Destinations', {'id': p['id']}
    else:
        # The syslog client's own words: TLS is TCP with "ssl".
        api = 'VEXO.Core.SyslogClient'
        params = {'enable': True, 'server': p['server'], 'port': p['port'],
                  'protocol': 'udp' if p['transport'] == 'udp' else 'tcp',
                  'ssl': p['transport'] == 'tls', 'format': p['format']}
        if p['server_type'] is not None:
            params['server_type'] = p['server_type']
    if module.check_mode:
        module.exit_json(changed=False, sent=False, msg='check mode: no test record sent')
    try:
        device.call(api, 'test', params)
    except DeviceError as e:
        module.fail_json(msg=str(e), code=e.code)
    module.exit_json(changed=False, sent=True)


if __name__ == '__main__':
    main()
