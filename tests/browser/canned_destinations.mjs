// A model of the destinations API (list, set, remove, test) answered inside the browser, for
// a host that does not offer it yet: destination 1 read from the real module's "get", the
// others kept here, refusals in the API's shape. The status report gains their entries.
const DESTINATIONS = 'VEXO.Core.SyslogForward.Destinations';
const FIELDS = ['id', 'enable', 'server', 'port', 'transport', 'format', 'level_filter', 'app_filter', 'backup_of'];

const ok = (data) => ({ data, success: true });
const refused = (destination, name, reason) => ({ error: { code: 120, data: { destination, name, reason } }, success: false });

export class CannedDestinations {
  constructor(host) {
    this.host = host;
    this.stored = new Map();
  }

  async first() {
    const got = (await this.host.call('VEXO.Core.SyslogClient', 'get')).data;
    return {
      id: 1, primary: true, enable: got.enable, server: got.server, port: got.port,
      transport: got.ssl ? 'tls' : got.protocol, format: got.format, level_filter: got.level_filter,
      app_filter: got.app_filter, backup_of: null,
    };
  }

  async list() {
    return [await this.first(), ...[...this.stored.values()].sort((a, b) => a.id - b.id).map((d) => ({ ...d }))];
  }

  set(d) {
    const id = d.id === undefined ? null : d.id;
    const unknown = Object.keys(d).find((k) => !FIELDS.includes(k));
    if (unknown) return refused(id, unknown, 'unknown field');
    if (id !== null && !this.stored.has(id)) return refused(id, 'id', 'names a destination that does not exist');
    let next = id;
    if (id === null) {
      next = [2, 3, 4, 5, 6, 7, 8].find((n) => !this.stored.has(n));
      if (!next) return refused(null, 'id', 'is the maximum of 8 destinations');
      const missing = FIELDS.slice(1).find((k) => !(k in d));
      if (missing) return refused(null, missing, 'required');
    }
    const merged = { ...(this.stored.get(id) || {}), ...d, id: next };
    if (!Number.isInteger(merged.port) || merged.port < 1 || merged.port > 65535) return refused(id, 'port', 'must be 1 to 65535');
    if (merged.backup_of !== null && merged.backup_of !== 1 && !this.stored.has(merged.backup_of)) {
      return refused(id, 'backup_of', 'names a destination that does not exist');
    }
    if (merged.backup_of === next) return refused(id, 'backup_of', 'would make a cycle of backups');
    this.stored.set(next, merged);
    return ok({ id: next });
  }

  remove(id) {
    if (!this.stored.has(id)) return refused(id, 'id', 'names a destination that does not exist');
    const backup = [...this.stored.values()].find((d) => d.backup_of === id);
    if (backup) return refused(backup.id, 'backup_of', `is a backup of destination ${id}`);
    this.stored.delete(id);
    return ok({});
  }

  // Answers the page's destinations calls, and adds their entries to the real status report.
  async serve(page) {
    await page.route('**/webapi/entry', async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      if (body.api === 'VEXO.Core.SyslogForward' && body.method === 'status') {
        const response = await route.fetch();
        const reply = await response.json();
        if (reply.success) {
          reply.data.destinations = (await this.list()).map((d) => ({
            id: d.id, primary: d.id === 1, enable: d.enable, backup_of: d.backup_of,
            state: d.enable ? (d.backup_of ? 'standby' : 'forwarding') : 'off', delivery: {}, last_failure: null,
          }));
        }
        return route.fulfill({ response, json: reply });
      }
      if (body.api !== DESTINATIONS) return route.fallback();
      const params = body.params || {};
      let reply;
      if (body.method === 'list') reply = ok({ max: 8, destinations: await this.list() });
      else if (body.method === 'set') reply = this.set(params.destination || {});
      else if (body.method === 'remove') reply = this.remove(params.id);
      else if (body.method === 'test') reply = this.stored.has(params.id) ? ok(null) : refused(params.id, 'id', 'names a destination that does not exist');
      else reply = { error: { code: 103, data: 'no such method' }, success: false };
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) });
    });
  }
}
