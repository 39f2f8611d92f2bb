# The booted-device stage's checks of the device's feed (sourced by checks.sh): bursts and a
# sustained run through journald, side by side with Debian's stock rsyslog and one
# forwarding rule, what journald's rate limit still drops counted in the status, the
# transports, formats and severity filter, and the upgrade from the real release 1.0.0.
# Records are numbered (feedbench.c): what arrived and what was counted as lost together
# are every record sent.

# The counting receiver of numbered records (feedbench receive) on PORT for KEY, in a unit
# of the container's systemd; its counts in /root/feedbench-KEY.
bench_unit=""
start_counter() {
  local port=$1 key=$2
  bench_unit="feedbench-$(date +%s%N).service"
  in_dev systemd-run --quiet --collect --unit="${bench_unit}" --property=Type=simple \
    /usr/local/bin/feedbench receive "${port}" "${key}" 10000000 "/root/feedbench-${key}" &&
    eventually 20 in_dev sh -c "ss -Hltn 'sport = :${port}' | grep -q LISTEN"
}
stop_counter() { in_dev systemctl stop "${bench_unit}"; }
# counted KEY FIELD: the receiver's figure (distinct, total, last).
counted() {
  awk -v f="$2" '{ for (i = 1; i < NF; i += 2) if ($i == f) print $(i + 1) }' \
    "${dev}/root/feedbench-$1" 2>/dev/null
}
# settled KEY SECONDS [EXPECTED [QUIET]]: waits (at most SECONDS) until the receiver has
# EXPECTED records, or its count has not moved for QUIET seconds (10 by default), as the
# testbench waits for a queue to drain.
settled() {
  local key=$1 deadline=$((SECONDS + $2)) expected=${3:-0} quiet=${4:-10} last=-1 same=0 now
  while [ "${SECONDS}" -lt "${deadline}" ]; do
    now=$(counted "${key}" distinct)
    [ "${expected}" -gt 0 ] && [ "${now:-0}" -ge "${expected}" ] && return 0
    if [ "${now:-0}" = "${last}" ]; then
      same=$((same + 1))
      [ "${same}" -ge $((quiet * 5)) ] && return 0
    else
      same=0
      last=${now:-0}
    fi
    sleep 0.2
  done
  return 1
}
# The CPU ticks (user and system, 1/100 s) a process has used; 0 when it is gone.
ticks() { in_dev awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
system_rsyslog_pid() { in_dev systemctl show --property=MainPID --value rsyslog.service; }
suppressed_now() {
  in_dev /usr/sbin/vexo-syslogctl status --json 2>/dev/null |
    sed -n 's/.*"journal_suppressed" : \([0-9]*\).*/\1/p' | head -n 1
}

# send_in_unit PROGRAM KEY COUNT RATE SECONDS: feedbench's sender in a unit of its own, as a
# device's service logs (journald's rate limit is per unit); "sent N in S s" on stdout.
send_in_unit() {
  in_dev systemd-run --quiet --wait --pipe --collect /usr/local/bin/feedbench send "$@"
}

bench_port=10516
bench_settings() {
  echo "{\"enable\": true, \"server\": \"127.0.0.1\", \"port\": ${bench_port}, \"protocol\": \"tcp\",
    \"format\": \"ietf\", \"level_filter\": \"\", \"app_filter\": {\"vault\": true}}"
}
set_bench_forwarding() {
  http VEXO.Core.SyslogClient set "$(bench_settings)" | grep -q '"success":true'
}

# journald_dropin NAME TEXT: an administrator's drop-in of journald's settings (or, with no
# TEXT, none), journald restarted to read it.
journald_dropin() {
  local name=$1 text=${2:-}
  mkdir -p "${dev}/etc/systemd/journald.conf.d"
  if [ -n "${text}" ]; then
    printf '[Journal]\n%s\n' "${text}" >"${dev}/etc/systemd/journald.conf.d/${name}.conf"
  else
    rm -f "${dev}/etc/systemd/journald.conf.d/${name}.conf"
  fi
  in_dev systemctl restart systemd-journald.service
}

# burst WHAT KEY COUNT RATE: COUNT records at RATE records/s from a unit; every one arrives,
# or is counted as suppressed by journald. A journal file that journald rotates under the
# reader may have the record at its place sent twice (the instance reads on from its cursor
# in the new file), so at most DUPLICATE_BOUND arrive twice, as across a restart.
burst() {
  local what=$1 key=$2 count=$3 rate=$4 before after sent
  start_counter "${bench_port}" "${key}" && set_bench_forwarding && eventually 20 instance_runs ||
    return 1
  before=$(suppressed_now)
  sent=$(send_in_unit Bench "${key}" "${count}" "${rate}" 0)
  settled "${key}" 180 "${count}"
  after=$(suppressed_now)
  local distinct total suppressed
  distinct=$(counted "${key}" distinct)
  total=$(counted "${key}" total)
  suppressed=$((${after:-0} - ${before:-0}))
  log "${what}: ${sent}; arrived ${distinct} (${total} with repeats), counted suppressed by journald ${suppressed}, last at $(counted "${key}" last) s, first missing $(counted "${key}" missing)"
  stop_counter
  [ $((distinct + suppressed)) -eq "${count}" ] && [ $((total - distinct)) -le "${DUPLICATE_BOUND}" ]
}

check_burst_defaults() { burst "60,000 records in 5 s" burst60k 60000 12000; }
# A device whose journal is 64 MB: journald shrinks the journal to it, and forwarding starts
# afresh on it (a journal cut down under a running reader is not what such a device sees).
check_burst_small_journal() {
  journald_dropin 90-small-device "SystemMaxUse=64M
RuntimeMaxUse=64M" || return 1
  http VEXO.Core.SyslogClient set '{"enable": false}' | grep -q '"success":true' || return 1
  local ok=0
  burst "30,000 records in 5 s, a 64 MB journal" burst30k 30000 6000 || ok=1
  journald_dropin 90-small-device || ok=1
  return "${ok}"
}

# An administrator's own rate limit for journald (a drop-in in /etc, over the package's):
# what it drops is counted in the status, with its time, as journald said it. journald says
# "Suppressed N messages from UNIT" when the unit logs again at the same severity (its limit
# is per unit and severity) after the interval, so a record comes right after it; systemd
# 252 may forget the count and say nothing (its rate limiter drops a group once another unit
# starts logging after the interval; in five of eight runs of 2027-01-04 it said nothing):
# then only what arrived is checked.
check_suppressed_counted() {
  journald_dropin 90-rate-limit "RateLimitIntervalSec=5s
RateLimitBurst=500" || return 1
  local key=limited ok=0 before after distinct said began
  start_counter "${bench_port}" "${key}" && set_bench_forwarding && eventually 20 instance_runs ||
    ok=1
  before=$(suppressed_now)
  began=$(in_dev date +%s)
  in_dev systemd-run --quiet --wait --collect sh -c \
    "/usr/local/bin/feedbench send Bench ${key} 20000 0 0 >/dev/null; sleep 5.5; logger -p local3.err -t Bench 'after the interval'" ||
    ok=1
  settled "${key}" 60 20000
  journald_said() {
    in_dev journalctl -q -o cat -t systemd-journald --since "@${began}" |
      sed -n 's/^Suppressed \([0-9]*\) messages from .*/\1/p' | awk '{ n += $1 } END { print n + 0 }'
  }
  said=$(journald_said)
  suppression_counted() { [ $(($(suppressed_now) - ${before:-0})) -ge "${said}" ]; }
  [ "${said}" -gt 0 ] && { eventually 30 suppression_counted || true; }
  after=$(suppressed_now)
  distinct=$(counted "${key}" distinct)
  log "journald's rate limit of 500 in 5 s, 20,000 records: arrived ${distinct}, journald said it suppressed ${said}, the status counted $((${after:-0} - ${before:-0}))"
  [ $((${after:-0} - ${before:-0})) -eq "${said}" ] || ok=1
  if [ "${said}" -gt 0 ]; then
    [ $((distinct + said)) -eq 20000 ] || ok=1
    in_dev /usr/sbin/vexo-syslogctl status --json | grep -q '"journal_suppressed_since" : "' || {
      log "no time of the suppression in the status"
      ok=1
    }
  else
    [ "${distinct}" -le 20000 ] || ok=1
  fi
  [ "$(counted "${key}" total)" -eq "${distinct}" ] || ok=1
  stop_counter
  journald_dropin 90-rate-limit || ok=1
  return "${ok}"
}

# The sustained run, side by side (a benchmark: its figures are printed, only the count is
# checked): a program logging as fast as syslog(3) takes its records for BOOT_SUSTAINED
# seconds, through the package's instance, then through the stock system rsyslog with one
# forwarding rule (the package's forwarding off). Records/s arrived, the drain after the
# sender ended, and CPU per record from /proc: the forwarder's, the system rsyslog's (on the
# package's side it writes its files beside the instance; on stock's it is the forwarder) and
# journald's, which every record goes through on both sides; and the journal's files then
# (imjournal looks at each of them for every record it reads).
sustained_seconds=${BOOT_SUSTAINED_SECONDS:-10}
journald_pid() { in_dev systemctl show --property=MainPID --value systemd-journald.service; }
journal_files() { in_dev sh -c 'ls /var/log/journal/*/*.journal /run/log/journal/*/*.journal 2>/dev/null | wc -l'; }
# per_record TICKS RECORDS: microseconds of CPU per record.
per_record() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.1f", t * 10000 / (n ? n : 1) }'; }
sustained_run() {
  local side=$1 key=$2 pid=$3 sent cpu_before cpu_after rs_before rs_after jd_before jd_after
  local rsyslog journald files began
  rsyslog=$(system_rsyslog_pid)
  journald=$(journald_pid)
  files=$(journal_files)
  cpu_before=$(ticks "${pid}")
  rs_before=$(ticks "${rsyslog}")
  jd_before=$(ticks "${journald}")
  began=$(in_dev date +%s)
  sent=$(send_in_unit Bench "${key}" 0 0 "${sustained_seconds}" | awk '{ print $2 }')
  # Every record, or no progress for 30 s: longer than a suspended forwarding action waits
  # before it tries its server again (10 s), so records on their way through the spool count.
  settled "${key}" 600 "${sent:-0}" 30
  cpu_after=$(ticks "${pid}")
  rs_after=$(ticks "${rsyslog}")
  jd_after=$(ticks "${journald}")
  local distinct total last forwarder system journal all
  distinct=$(counted "${key}" distinct)
  total=$(counted "${key}" total)
  last=$(counted "${key}" last)
  forwarder=$((cpu_after - cpu_before))
  system=$((rs_after - rs_before))
  journal=$((jd_after - jd_before))
  # The system rsyslog is the forwarder on stock's side: counted once.
  all=$((forwarder + journal + (pid == rsyslog ? 0 : system)))
  echo "${side}: sent ${sent}, arrived ${distinct} (${total} with repeats), last at ${last} s," \
    "$(awk -v n="${distinct}" -v l="${last}" 'BEGIN { printf "%d", n / (l > 0 ? l : 1) }') records/s," \
    "forwarder CPU $(per_record "${forwarder}" "${distinct}") us/record," \
    "system rsyslog $(per_record "${system}" "${distinct}") us/record," \
    "journald $(per_record "${journal}" "${distinct}") us/record," \
    "all on the path $(per_record "${all}" "${distinct}") us/record; ${files} journal files"
  [ "${sent}" -gt 0 ] && [ "$((distinct + $(suppressed_now) - ${4:-0}))" -ge "${sent}" ] && return 0
  # Short: where the rest went, for whoever reads the stage's output.
  said() { in_dev journalctl -q -o cat -t "$1" --since "@${began}" | sort | uniq -c | head -5 | tr '\n' ';'; }
  log "${side}: first missing $(counted "${key}" missing); journald said: $(said systemd-journald)"
  if [ "${pid}" != "${rsyslog}" ]; then
    log "${side}: the instance said: $(said vexosyslog-forward); the status:" \
      "$(in_dev /usr/sbin/vexo-syslogctl status 2>&1 | grep -E 'discard|suspend|queue|lost' | tr '\n' ';')"
  fi
  return 1
}
check_sustained() {
  local ok=0 before line
  start_counter "${bench_port}" sustained && set_bench_forwarding && eventually 20 instance_runs ||
    return 1
  # A fresh instance, as stock's side gets a fresh rsyslogd: the one running may have found the
  # previous check's receiver gone and be waiting to try again, its records meanwhile going
  # to the spool.
  local was
  was=$(instance_pid)
  in_dev systemctl restart vexo-syslogforward.service && eventually 30 instance_changed "${was}" ||
    return 1
  before=$(suppressed_now)
  # The counter's start time is the run's zero: its "last" is when the last record arrived.
  line=$(sustained_run "this package" sustained "$(instance_pid)" "${before:-0}") || ok=1
  log "sustained ${sustained_seconds} s, ${line}"
  stop_counter
  # Stock: the package's forwarding off, one rule in the system rsyslog.
  http VEXO.Core.SyslogClient set '{"enable": false}' | grep -q '"success":true' || ok=1
  start_counter 10517 stock || ok=1
  echo '*.* action(type="omfwd" target="127.0.0.1" port="10517" protocol="tcp")' \
    >"${dev}/etc/rsyslog.d/90-stock-forwarding.conf"
  in_dev systemctl restart rsyslog.service
  line=$(sustained_run "stock rsyslog, one forwarding rule" stock "$(system_rsyslog_pid)" 0) || true
  log "sustained ${sustained_seconds} s, ${line}"
  rm -f "${dev}/etc/rsyslog.d/90-stock-forwarding.conf"
  in_dev systemctl restart rsyslog.service || ok=1
  stop_counter
  set_forwarding && eventually 20 instance_runs || ok=1
  return "${ok}"
}

# Transports, formats and the severity filter, each through the device's path: the receiver
# also listens on UDP 10514 and with TLS on TCP 10518 (start_receiver).
set_to() { http VEXO.Core.SyslogClient set "$1" | grep -q '"success":true'; }
check_severity_filter() {
  local id
  id=$(date +%s%N)
  set_to '{"enable": true, "server": "127.0.0.1", "port": 10514, "protocol": "tcp", "format":
    "ietf", "level_filter": "err,warning", "app_filter": {"vault": true}}' || return 1
  in_dev logger -t Vault -p local3.info "severity info ${id}" &&
    in_dev logger -t Vault -p local3.warning "severity warning ${id}" &&
    in_dev logger -t Vault -p local3.err "severity err ${id}" &&
    eventually 30 arrived "\|Vault\|.*\[severity err ${id}\]$" &&
    arrived "^156\|.*\|Vault\|.*\[severity warning ${id}\]$" && marker &&
    ! arrived "\[severity info ${id}\]$"
}
check_bsd_over_tcp() {
  set_to '{"enable": true, "server": "127.0.0.1", "port": 10514, "protocol": "tcp", "format":
    "bsd", "level_filter": "", "app_filter": {"vault": true}}' &&
    in_dev logger -t Vault -p local3.err "bsd over tcp" &&
    eventually 30 arrived '^155\|[^|]+\|vexo-device\|Vault\|[^|]*\|\[ ?bsd over tcp\]$'
}
check_udp() {
  set_to '{"enable": true, "server": "127.0.0.1", "port": 10514, "protocol": "udp", "format":
    "ietf", "level_filter": "", "app_filter": {"vault": true}}' &&
    in_dev logger -t Vault -p local3.err "over udp" &&
    eventually 30 arrived '^155\|[^|]+\|vexo-device\|Vault\|[^|]*\|\[over udp\]$'
}
# TLS: the receiver's certificate from a CA of the test's own, uploaded as the server's CA.
check_tls() {
  in_dev sh -c 'cd /root/receiver && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
      -nodes -days 30 -subj "/CN=Receiver test CA" -keyout tls-ca.key -out tls-ca.crt &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout tls.key -out tls.csr &&
    printf "subjectAltName=IP:127.0.0.1\n" >tls.ext &&
    openssl x509 -req -in tls.csr -CA tls-ca.crt -CAkey tls-ca.key -CAcreateserial -days 30 \
      -extfile tls.ext -out tls.crt' >/dev/null 2>&1 || return 1
  cp "${dev}/root/receiver/tls-ca.crt" "${dev}/root/ro-ca.crt"
  start_tls_receiver && upload_ca | grep -q '"success":true' &&
    set_to '{"enable": true, "server": "127.0.0.1", "port": 10518, "protocol": "tcp", "ssl": true,
      "format": "ietf", "level_filter": "", "app_filter": {"vault": true}}' &&
    in_dev logger -t Vault -p local3.err "over tls" &&
    eventually 30 grep -Eq '^155\|[^|]+\|vexo-device\|Vault\|[^|]*\|\[over tls\]$' \
      "${dev}/root/receiver-tls/received.log" || {
    log "the status: $(in_dev /usr/sbin/vexo-syslogctl status 2>&1 | head -12)"
    return 1
  }
  set_forwarding
}
start_tls_receiver() {
  mkdir -p "${dev}/root/receiver-tls"
  cat >"${dev}/root/receiver-tls/rsyslog.conf" <<'EOF'
global(workDirectory="/root/receiver-tls" DefaultNetstreamDriver="ossl"
  DefaultNetstreamDriverCAFile="/root/receiver/tls-ca.crt"
  DefaultNetstreamDriverCertFile="/root/receiver/tls.crt"
  DefaultNetstreamDriverKeyFile="/root/receiver/tls.key")
module(load="imtcp" StreamDriver.Name="ossl" StreamDriver.Mode="1" StreamDriver.AuthMode="anon")
input(type="imtcp" address="127.0.0.1" port="10518" ruleset="received")
template(name="fields" type="string"
  string="%pri%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|[%msg%]\n")
ruleset(name="received") {
  action(type="omfile" file="/root/receiver-tls/received.log" template="fields")
}
EOF
  in_dev systemd-run --quiet --collect --unit="receiver-tls-$(date +%s%N).service" \
    --property=Type=simple /usr/sbin/rsyslogd -n -f /root/receiver-tls/rsyslog.conf \
    -i /run/receiver-tls.pid &&
    eventually 20 in_dev sh -c 'ss -Hltn "sport = :10518" | grep -q LISTEN'
}

# count_numbered TAG: "distinct D total T" of the records "TAG N" at the receiver, whether
# this version sent them (MSG "TAG N") or 1.0.0's relay did (MSG "PROGRAM[PID]: TAG N").
count_numbered() {
  grep -oE "[[ ]$1 [0-9]+\]$" "${dev}${received}" | grep -oE '[0-9]+\]$' | sort |
    awk '{ total++; if ($0 != last) distinct++; last = $0 } END { printf "distinct %d total %d\n", distinct, total }'
}

# missing_numbered TAG COUNT: the numbers 1 to COUNT of "TAG N" that did not arrive, as
# ranges ("1-3 7").
missing_numbered() {
  grep -oE "[[ ]$1 [0-9]+\]$" "${dev}${received}" | grep -oE '[0-9]+' | sort -un |
    awk -v n="$2" '{ seen[$1] = 1 } END {
      for (i = 1; i <= n; i++) if (!seen[i]) { if (s == 0) s = i; e = i } else if (s) {
        printf "%s%s ", s, (e > s ? "-" e : ""); s = 0 }
      if (s) printf "%s%s", s, (e > s ? "-" e : "") }'
}

# Release 1.0.0, built from the tree's history, set up as its documentation said: the
# system logger relays every record to its input socket. Its spool holds records (the
# server away), then a stream runs across dpkg -i of this version and the server comes
# back: every record arrives once, the spool's too, and the relay is off.
release_relay=/etc/rsyslog.d/60-vexo-relay.conf
check_release_upgrade() {
  cp "${release_deb}" "${dev}/root/release.deb" &&
    in_dev dpkg -i /root/release.deb >"${state}/dpkg-release.log" 2>&1 || return 1
  printf '%s\n' '$ModLoad omuxsock' '$OMUxSockSocket /run/vexosyslog/input.sock' '*.* :omuxsock:' \
    >"${dev}${release_relay}"
  in_dev systemctl restart rsyslog.service &&
    eventually 30 in_dev systemctl is-active --quiet vexo-webapi.service &&
    eventually 30 test -s "${dev}/etc/vexo-webapi/token" && set_forwarding &&
    eventually 20 instance_runs || return 1
  local id
  id=$(date +%s%N)
  in_dev logger -t Vault "through 1.0.0 ${id}"
  eventually 30 arrived "through 1.0.0 ${id}\]$" || {
    log "1.0.0 forwards nothing"
    return 1
  }
  # The spool: the server away, 300 records.
  stop_receiver || return 1
  in_dev bash -c 'for ((i = 1; i <= 300; i++)); do echo "spooled $i"; ((i % 10)) || sleep 0.05; done | logger -t Vault'
  eventually 30 in_dev sh -c 'grep -qa "spooled 300" /var/spool/vexosyslog/vexoforward.0*' ||
    log "1.0.0's spool files do not show the last record (yet)"
  # The stream across the upgrade, the server back once dpkg is done.
  start_stream released 2000
  sleep 3
  cp "${deb}" "${dev}/root/package.deb" &&
    in_dev dpkg -i /root/package.deb >"${state}/dpkg-release-upgrade.log" 2>&1 || {
    log "dpkg -i from 1.0.0 failed: $(tail -5 "${state}/dpkg-release-upgrade.log")"
    return 1
  }
  start_receiver && eventually 30 instance_runs || return 1
  local deadline=$((SECONDS + 120))
  while kill -0 "${stream_pid}" 2>/dev/null && [ "${SECONDS}" -lt "${deadline}" ]; do sleep 0.2; done
  wait "${stream_pid}" 2>/dev/null
  marker || true
  local last=-1 now
  while now=$(count_numbered released); [ "${now}" != "${last}" ]; do
    last=${now}
    sleep 2
  done
  local stream spooled
  stream=$(count_numbered released)
  spooled=$(count_numbered spooled)
  log "upgrade from 1.0.0: stream of 2000 at 200/s: ${stream} (missing: $(missing_numbered released 2000)); 1.0.0's spool of 300: ${spooled} (missing: $(missing_numbered spooled 300))"
  log "the upgrade said: $(grep -h '^vexo-syslogclient:' "${state}/dpkg-release-upgrade.log" | tr '\n' ' ')"
  # What falls between the removal of 1.0.0's socket name and the journal's place (a few
  # milliseconds, and what the system logger held for the relay then) is lost: the stream
  # logs 10 records at once every 50 ms, so at most one such group.
  local ok=0
  set -- ${stream}
  { [ "$2" -ge $((2000 - 10)) ] && [ "$4" -eq "$2" ]; } || ok=1
  set -- ${spooled}
  { [ "$2" -ge $((300 - LOSS_BOUND)) ] && [ "$4" -eq "$2" ]; } || ok=1
  if in_dev grep -Eq '^[^#]*input\.sock' "${release_relay}"; then
    log "the relay is still on: $(cat "${dev}${release_relay}")"
    ok=1
  fi
  # No filter bypassed and no copy: a deselected application's record does not arrive, a
  # selected one arrives once, under its own program name.
  id=$(date +%s%N)
  in_dev logger -t Gateway "after the upgrade, deselected ${id}" &&
    in_dev logger -t Vault "after the upgrade ${id}" && marker || ok=1
  arrived "deselected ${id}" && {
    log "a deselected record arrived after the upgrade"
    ok=1
  }
  [ "$(grep -c "after the upgrade ${id}\]$" "${dev}${received}")" -eq 1 ] &&
    arrived "\|Vault\|[^|]*\|\[after the upgrade ${id}\]$" || {
    log "after the upgrade: $(grep "after the upgrade ${id}" "${dev}${received}")"
    ok=1
  }
  return "${ok}"
}

# HTTPS follows the device's addresses: an address added after the host started is in the
# server certificate within the host's check interval (10 s in the unit), the TLS listener
# takes IPv6 too, and plain HTTP is not served beyond loopback (refused, as shipped: it
# listens on 127.0.0.1 only). The addresses are the container's own, on its loopback.
https_ok() {
  in_dev curl -sSf --max-time 5 --cacert /root/ro-download.crt --capath /nonexistent \
    -o /dev/null "$1" 2>/dev/null
}
check_late_address() {
  download_ca || return 1
  local started ok=0
  started=$(date +%s.%N)
  in_dev ip addr add 192.0.2.10/32 dev lo && in_dev ip -6 addr add fd00:5e::10/128 dev lo ||
    return 1
  if eventually 40 https_ok https://192.0.2.10:8443/ &&
    eventually 10 https_ok "https://[fd00:5e::10]:8443/"; then
    log "a late address was in the certificate $(echo "${started} $(date +%s.%N)" |
      awk '{ printf "%.1f", $2 - $1 }') s after it was added"
  else
    log "a late address is not in the certificate: $(in_dev curl -sS --max-time 5 \
      --cacert /root/ro-download.crt --capath /nonexistent -o /dev/null https://192.0.2.10:8443/ 2>&1)"
    ok=1
  fi
  https_ok "https://[::1]:8443/" || {
    log "HTTPS is not served on [::1]"
    ok=1
  }
  if in_dev curl -sS --max-time 5 -o /dev/null http://192.0.2.10:8080/ 2>/dev/null; then
    log "plain HTTP answered beyond loopback"
    ok=1
  fi
  in_dev ip addr del 192.0.2.10/32 dev lo
  in_dev ip -6 addr del fd00:5e::10/128 dev lo
  return "${ok}"
}
