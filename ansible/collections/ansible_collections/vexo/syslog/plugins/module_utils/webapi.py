# -*- coding: utf-8 -*-
# The device's web API as the collection's modules call it: one POST /webapi/entry per method,
# with the bearer token, over HTTPS verified against the device CA (plain HTTP to loopback only).
# Copyright: 2026 VEXO; License: VEXO-firmware (see the collection's LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import ipaddress
import json

from ansible.module_utils.six.moves.urllib.error import HTTPError, URLError
from ansible.module_utils.six.moves.urllib.parse import urlparse
from ansible.module_utils.urls import open_url
from ansible.module_utils.common.text.converters import to_native, to_text

# The options every module of the collection takes to reach a device.
CONNECTION_ARGS = dict(
    url=dict(type='str', required=True),
    token=dict(type='str', required=True, no_log=True),
    validate_certs=dict(type='bool', default=True),
    ca_path=dict(type='path'),
    timeout=dict(type='int', default=30),
)

# Codes the device answers for a configuration that was stored but whose forwarding service did
# not start, stop or restart.
SERVICE_FAILURES = {5002: 'start', 5003: 'stop', 5004: 'restart'}


class DeviceError(Exception):
    """A reply that is no success: the device's code and data, or a fault of the way there."""

    def __init__(self, message, code=None, data=None):
        super(DeviceError, self).__init__(message)
        self.code = code
        self.data = data


def is_loopback(host):
    """Whether HOST (a name or an address from a URL) is this machine's loopback."""
    if host == 'localhost':
        return True
    try:
        return ipaddress.ip_address(to_text(host)).is_loopback
    except ValueError:
        return False


def check_url(url):
    """The endpoint of the device at URL, or a DeviceError: HTTPS, or HTTP to loopback only
    (the token would otherwise cross the network in the clear)."""
    parsed = urlparse(url)
    if parsed.scheme not in ('http', 'https') or not parsed.hostname:
        raise DeviceError('url must be https://HOST[:PORT] (or http:// to a loopback address): %s' % url)
    if parsed.scheme == 'http' and not is_loopback(parsed.hostname):
        raise DeviceError('url %s is plain HTTP to a host that is not loopback: use https:// with '
                          'the device CA (ca_path), so that the token is not sent in the clear' % url)
    return url.rstrip('/') + '/webapi/entry'


class DeviceAPI:
    """One device's web API, from a module's connection options."""

    def __init__(self, params):
        self.entry = check_url(params['url'])
        self.token = params['token']
        self.validate_certs = params['validate_certs']
        self.ca_path = params.get('ca_path')
        self.timeout = params['timeout']

    def call(self, api, method, params=None):
        """The data of a successful reply to METHOD of API version 1, or a DeviceError with the
        device's code and data."""
        body = json.dumps({'api': api, 'version': 1, 'method': method, 'params': params or {}})
        headers = {'Authorization': 'Bearer %s' % self.token, 'Content-Type': 'application/json'}
        try:
            response = open_url(self.entry, data=body, headers=headers, method='POST',
                                validate_certs=self.validate_certs, ca_path=self.ca_path,
                                timeout=self.timeout, follow_redirects='none')
            text = response.read()
        except HTTPError as e:
            # The host's own faults (a wrong token, a body it cannot read) come as HTTP errors
            # with the same JSON reply.
            text = e.read() if hasattr(e, 'read') else b''
            reply = _parse(text)
            if reply is None:
                raise DeviceError('%s %s: HTTP %s from %s' % (api, method, e.code, self.entry))
            return _data(api, method, reply)
        except URLError as e:
            raise DeviceError('%s %s: cannot reach %s: %s' % (api, method, self.entry, to_native(e.reason)))
        except Exception as e:  # the socket's timeouts and TLS faults come as other exceptions
            raise DeviceError('%s %s: cannot reach %s: %s' % (api, method, self.entry, to_native(e)))
        reply = _parse(text)
        if reply is None:
            raise DeviceError('%s %s: the reply of %s is not JSON' % (api, method, self.entry))
        return _data(api, method, reply)


def _parse(text):
    try:
        reply = json.loads(to_text(text, errors='surrogate_or_strict'))
    except ValueError:
        return None
    return reply if isinstance(reply, dict) else None


def _data(api, method, reply):
    if reply.get('success') is True:
        return reply.get('data')
    error = reply.get('error') or {}
    code = error.get('code')
    data = error.get('data')
    raise DeviceError('%s %s failed: %s' % (api, method, describe_error(code, data)), code, data)


def describe_error(code, data):
    """The device's refusal in words: its code and what its data names."""
    if code == 120 and isinstance(data, dict):
        where = 'destination %s: ' % data['destination'] if data.get('destination') is not None else ''
        return 'refused (120): %s%s: %s' % (where, data.get('name'), data.get('reason'))
    if code == 5010 and isinstance(data, dict):
        return ('refused (5010): the configuration changed since etag was read (current etag %s)'
                % data.get('etag'))
    if code in SERVICE_FAILURES and isinstance(data, dict):
        return ('stored, but the forwarding service did not %s (%s): %s'
                % (SERVICE_FAILURES[code], code, data.get('reason')))
    if isinstance(data, str):
        return '%s: %s' % (code, data)
    return 'error %s%s' % (code, '' if data is None else ' ' + json.dumps(data, sort_keys=True))
