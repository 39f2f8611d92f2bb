# The checks of the booted-device stage, run against the booted container (sourced by
# booted-device.sh, which provides in_dev, check, eventually and the container's root
# ${dev}). Records are numbered, so a loss or a duplicate is counted, not guessed.

. "${here}/feed_checks.sh"

# The most records a kill -9 of the instance, a "set" or an upgrade may lose, and send
# twice: the instance saves its place in the journal every 100 records, so a crash sends at
# most the 100 read since the last save twice (docs/forwarding.md, "On the device: the record
# path").
LOSS_BOUND=5
DUPLICATE_BOUND=100
# A kill -9 right after a burst loses what the instance had read from the journal (its place
# saved) and not yet sent: at most the batch its worker holds (128 records, docs/forwarding.md,
# "The queues"); measured 0 and 9 in runs of 2027-01-04.
BURST_LOSS_BOUND=128
received="/root/receiver/received.log"
receiver_unit=""

# The receiver: rsyslog's imtcp and imudp on the container's loopback, in a unit of the
# container's systemd, writing one line of fields per record:
# PRI|TIMESTAMP|HOSTNAME|APP-NAME|PROCID|MSG (MSG between brackets, so a blank the program
# did not write shows).
start_receiver() {
  mkdir -p "${dev}/root/receiver"
  cat >"${dev}/root/receiver/rsyslog.conf" <<'EOF'
global(workDirectory="/root/receiver")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="10514" ruleset="received")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="10514" ruleset="received")
template(name="fields" type="string"
  string="%pri%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|[%msg%]\n")
ruleset(name="received") {
  action(type="omfile" file="/root/receiver/received.log" template="fields")
}
EOF
  # A unit name of its own each time, collected when it ends however it ends.
  receiver_unit="receiver-$(date +%s%N).service"
  in_dev systemd-run --quiet --collect --unit="${receiver_unit}" --property=Type=simple \
    /usr/sbin/rsyslogd -n -f /root/receiver/rsyslog.conf -i /run/receiver.pid &&
    eventually 20 in_dev sh -c 'ss -Hltn "sport = :10514" | grep -q LISTEN'
}
stop_receiver() {
  in_dev systemctl stop "${receiver_unit}" &&
    eventually 20 in_dev sh -c '! ss -Hltn "sport = :10514" | grep -q LISTEN'
}

# The second destination's receiver: the same on port 10515, into received2.log.
received2="/root/receiver2/received.log"
start_receiver2() {
  mkdir -p "${dev}/root/receiver2"
  sed -e 's|/root/receiver|/root/receiver2|g' -e 's|port="10514"|port="10515"|' \
    "${dev}/root/receiver/rsyslog.conf" >"${dev}/root/receiver2/rsyslog.conf" || return 1
  in_dev systemd-run --quiet --collect --unit="receiver2-$(date +%s%N).service" \
    --property=Type=simple /usr/sbin/rsyslogd -n -f /root/receiver2/rsyslog.conf \
    -i /run/receiver2.pid &&
    eventually 20 in_dev sh -c 'ss -Hltn "sport = :10515" | grep -q LISTEN'
}
arrived2() { grep -Eq -- "$1" "${dev}${received2}" 2>/dev/null; }

# http METHOD JSON-PARAMS: one web API request on the device; the reply on stdout.
http() {
  local api=$1 method=$2 params=${3:-"{}"}
  in_dev curl -sS --max-time 30 -H "Authorization: Bearer $(cat "${dev}/etc/vexo-webapi/token")" \
    -H 'Content-Type: application/json' http://127.0.0.1:8080/webapi/entry \
    -d "{\"api\": \"${api}\", \"version\": 1, \"method\": \"${method}\", \"params\": ${params}}"
}
forward_settings='{"enable": true, "server": "127.0.0.1", "port": 10514, "protocol": "tcp",
  "format": "ietf", "level_filter": "", "app_filter": {"vault": true}}'
set_forwarding() { http VEXO.Core.SyslogClient set "${forward_settings}" | grep -q '"success":true'; }

# arrived PATTERN: the receiver has a line matching the extended regular expression.
arrived() { grep -Eq -- "$1" "${dev}${received}" 2>/dev/null; }
# marker: logs a record of its own and waits until it arrived (all before it did too). At
# severity err, which every severity filter of the checks passes.
marker() {
  local id
  id=$(date +%s%N)
  in_dev logger -t marker -p user.err "marker ${id}"
  eventually 60 arrived "\|marker\|.*\[marker ${id}\]$"
}

# A numbered stream: COUNT records "TAG N" at about 200 a second (10 every 50 ms, one
# logger reading them line by line), in the background.
stream_pid=""
start_stream() {
  local tag=$1 count=$2
  in_dev bash -c "for ((i = 1; i <= ${count}; i++)); do echo \"${tag} \$i\"; ((i % 10)) || sleep 0.05; done | logger -t ${tag}" &
  stream_pid=$!
  stream_started=$(date +%s.%N)
}
# stream_loss TAG COUNT: waits for the stream to end and its records to arrive, then
# prints "lost L duplicated D".
stream_loss() {
  local tag=$1 count=$2 deadline=$((SECONDS + 120))
  while kill -0 "${stream_pid}" 2>/dev/null && [ "${SECONDS}" -lt "${deadline}" ]; do sleep 0.2; done
  wait "${stream_pid}" 2>/dev/null
  local rate
  rate=$(echo "${count} $(date +%s.%N) ${stream_started}" | awk '{printf "%d", $1 / ($2 - $3)}')
  marker || true
  # What the resumed queue still delivers after the marker: until the count stops moving.
  local last=-1 now
  while now=$(grep -c "|${tag}|" "${dev}${received}"); [ "${now}" != "${last}" ]; do
    last=${now}
    sleep 1
  done
  local distinct total
  distinct=$(grep -o "\[${tag} [0-9]*\]$" "${dev}${received}" | sort -u | wc -l)
  total=$(grep -c "\[${tag} [0-9]*\]$" "${dev}${received}")
  echo "lost $((count - distinct)) duplicated $((total - distinct)) (${rate} records/s)"
}
# within_bound WHAT TAG COUNT [LOSSES]: the stream lost at most LOSSES (LOSS_BOUND) records
# and sent at most DUPLICATE_BOUND twice.
within_bound() {
  local what=$1 tag=$2 count=$3 losses=${4:-${LOSS_BOUND}} result
  result=$(stream_loss "${tag}" "${count}")
  log "${what}: ${count} records, ${result}"
  [ "$(echo "${result}" | awk '{print $2}')" -le "${losses}" ] &&
    [ "$(echo "${result}" | awk '{print $4}')" -le "${DUPLICATE_BOUND}" ]
}

instance_pid() { in_dev cat /run/vexosyslog/rsyslogd.pid 2>/dev/null; }
instance_runs() { local p; p=$(instance_pid) && [ -n "${p}" ] && in_dev kill -0 "${p}" 2>/dev/null; }
instance_changed() { local p; p=$(instance_pid) && [ -n "${p}" ] && [ "${p}" != "$1" ] && in_dev kill -0 "${p}"; }

# The device's processes: the package's programs, and anything on the forwarding
# configuration.
our_processes() {
  in_dev ps -eo pid=,args= |
    grep -E '/usr/sbin/vexo-|/usr/libexec/vexo-syslogclient/|/usr/vexo/|/etc/vexosyslog|vexosyslog'
}

check_install() {
  cp "${deb}" "${dev}/root/package.deb" &&
    in_dev dpkg -i /root/package.deb >"${state}/dpkg-install.log" 2>&1 &&
    eventually 30 in_dev systemctl is-active --quiet vexo-webapi.service &&
    eventually 30 test -s "${dev}/etc/vexo-webapi/token" &&
    install -m 0755 "${feedbench}" "${dev}/usr/local/bin/feedbench"
}

# A second destination through the destinations API: a program's record arrives at both
# receivers, and the status reports both forwarding.
second_destination='{"destination": {"enable": true, "server": "127.0.0.1", "port": 10515,
  "transport": "tcp", "format": "ietf", "level_filter": "", "app_filter": {"vault": true},
  "backup_of": null}}'
both_forwarding() {
  in_dev /usr/sbin/vexo-syslogctl status 2>&1 | grep -q '^destination 1: forwarding' &&
    in_dev /usr/sbin/vexo-syslogctl status 2>&1 | grep -q '^destination 2: forwarding'
}
check_second_destination() {
  start_receiver2 || return 1
  http VEXO.Core.SyslogForward.Destinations set "${second_destination}" |
    grep -q '"id":2},"success":true' || return 1
  # The restart to two destinations reads on from the journal's saved place: on two busy
  # cores the backlog of the floods before can take a while, so the bound is generous.
  in_dev logger -t Vault "to both destinations" &&
    eventually 120 arrived '\|Vault\|.*\[to both destinations\]$' &&
    eventually 120 arrived2 '\|Vault\|.*\[to both destinations\]$' &&
    eventually 60 both_forwarding || {
    log "the status: $(in_dev /usr/sbin/vexo-syslogctl status 2>&1)"
    return 1
  }
}

# RELP: a third destination over RELP to rsyslog's imrelp on port 10516 (received3.log),
# its ruleset without a queue of its own, so that a record is in the file before imrelp
# acknowledges it. The collector is restarted in the middle of a numbered stream: no record
# may be lost, and at most one RELP window (128 records) sent twice.
RELP_DUPLICATE_BOUND=128
received3="/root/receiver3/received.log"
relp_unit=""
start_relp_receiver() {
  mkdir -p "${dev}/root/receiver3"
  cat >"${dev}/root/receiver3/rsyslog.conf" <<'EOF'
global(workDirectory="/root/receiver3")
module(load="imrelp")
input(type="imrelp" address="127.0.0.1" port="10516" ruleset="received")
template(name="fields" type="string"
  string="%pri%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|[%msg%]\n")
ruleset(name="received" queue.type="Direct") {
  action(type="omfile" file="/root/receiver3/received.log" template="fields")
}
EOF
  relp_unit="receiver3-$(date +%s%N).service"
  in_dev systemd-run --quiet --collect --unit="${relp_unit}" --property=Type=simple \
    /usr/sbin/rsyslogd -n -f /root/receiver3/rsyslog.conf -i /run/receiver3.pid &&
    eventually 20 in_dev sh -c 'ss -Hltn "sport = :10516" | grep -q LISTEN'
}
stop_relp_receiver() {
  in_dev systemctl stop "${relp_unit}" &&
    eventually 20 in_dev sh -c '! ss -Hltn "sport = :10516" | grep -q LISTEN'
}
# relp_count TAG FILE: the distinct numbers of TAG in FILE (on the device); relp_has TAG FILE
# N: at least N of them (counted afresh at each look of eventually).
relp_count() { grep -o "\[$1 [0-9]*\]$" "${dev}$2" 2>/dev/null | sort -u | wc -l; }
relp_has() { [ "$(relp_count "$1" "$2")" -ge "$3" ]; }
relp_destination='{"destination": {"enable": true, "server": "127.0.0.1", "port": 10516,
  "transport": "relp", "format": "ietf", "level_filter": "", "app_filter": {"vault": true},
  "backup_of": null}}'
check_relp_collector_restart() {
  start_relp_receiver || return 1
  local reply id
  reply=$(http VEXO.Core.SyslogForward.Destinations set "${relp_destination}")
  id=$(echo "${reply}" | grep -o '"id":[0-9]*' | cut -d: -f2)
  [ -n "${id}" ] || { log "set: ${reply}"; return 1; }
  in_dev logger -t Vault "over relp" &&
    eventually 30 grep -q '\[over relp\]$' "${dev}${received3}" || {
    log "the status: $(in_dev /usr/sbin/vexo-syslogctl status 2>&1)"
    return 1
  }
  local count=3000 tag
  tag="relp$(date +%s)"
  start_stream "${tag}" "${count}"
  # Stopped once some hundreds arrived, back once destination 1 got some hundreds more.
  eventually 60 relp_has "${tag}" "${received3}" 300 && stop_relp_receiver ||
    return 1
  local at_stop
  at_stop=$(relp_count "${tag}" "${received}")
  eventually 60 relp_has "${tag}" "${received}" $((at_stop + 400)) &&
    start_relp_receiver || return 1
  wait "${stream_pid}" 2>/dev/null
  eventually 120 relp_has "${tag}" "${received3}" "${count}"
  local distinct total
  distinct=$(relp_count "${tag}" "${received3}")
  total=$(grep -c "\[${tag} [0-9]*\]$" "${dev}${received3}")
  log "RELP, collector restarted: ${count} records, lost $((count - distinct)) duplicated $((total - distinct))"
  # Every record arrived: the status's last figures may still count some as waiting.
  reply=$(http VEXO.Core.SyslogForward.Destinations remove "{\"id\": ${id}, \"drop_waiting\": true}")
  local removed=0
  echo "${reply}" | grep -q '"success":true' || { log "remove: ${reply}"; removed=1; }
  stop_relp_receiver && [ "${removed}" -eq 0 ] &&
    [ "${distinct}" -eq "${count}" ] && [ $((total - distinct)) -le "${RELP_DUPLICATE_BOUND}" ]
}

# The instance runs in the forwarding unit's control group, not in the host's.
in_forwarding_unit() {
  in_dev grep -q '/system.slice/vexo-syslogforward.service$' "/proc/$(instance_pid)/cgroup"
}
check_set_starts_forwarding() {
  set_forwarding && eventually 20 instance_runs &&
    in_dev systemctl is-active --quiet vexo-syslogforward.service && in_forwarding_unit
}

# Once a record was delivered, the status says "forwarding" (from rsyslog's figures, which
# it reports every 5 s).
forwarding_status() { in_dev /usr/sbin/vexo-syslogctl status 2>&1 | grep -q '^state: *forwarding$'; }
check_status_forwarding() {
  eventually 30 forwarding_status || {
    log "the status does not say forwarding: $(in_dev /usr/sbin/vexo-syslogctl status 2>&1)"
    return 1
  }
}

# Stopping the unit stops forwarding, and a "set" starts it again.
check_unit_stop() {
  in_dev systemctl stop vexo-syslogforward.service || return 1
  if [ -n "$(our_processes | grep rsyslogd)" ]; then
    log "an instance still runs after systemctl stop: $(our_processes)"
    return 1
  fi
  set_forwarding && eventually 20 instance_runs && in_forwarding_unit
}

# A program's record through the system logger: program name, severity, MSG as written.
check_program_record() {
  in_dev logger -t Vault -p local3.err "disk 2 degraded: rebuild started" &&
    eventually 30 arrived '^155\|[^|]+\|vexo-device\|Vault\|[^|]*\|\[disk 2 degraded: rebuild started\]$'
}

# A blank the program wrote is kept.
check_leading_blank_kept() {
  in_dev logger -t Vault -p local3.err "  two blanks first" &&
    eventually 30 arrived '^155\|.*\|Vault\|[^|]*\|\[  two blanks first\]$'
}

check_deselected_application() {
  in_dev logger -t Gateway "deselected application record" && marker &&
    ! arrived 'deselected application record'
}

# rsyslog's complaints (the instance's own while its server is away, and any rsyslogd's)
# stay on the device.
check_rsyslog_complaints() {
  stop_receiver || return 1
  in_dev logger -t Vault "while the server is away" || return 1
  # The instance complains about the refused connection in the device's log.
  eventually 60 in_dev sh -c 'journalctl -q -o cat -t vexosyslog-forward | grep -q .' || {
    log "the instance logged no complaint while its server was away"
    return 1
  }
  start_receiver && eventually 60 arrived '\[while the server is away\]$' && marker &&
    ! arrived '\|(rsyslogd|vexosyslog-forward)\|'
}

check_kill_instance() {
  local before
  before=$(instance_pid)
  start_stream killed 2000
  sleep 3
  in_dev kill -KILL "${before}"
  eventually 30 instance_changed "${before}" &&
    in_dev systemctl is-active --quiet vexo-syslogforward.service &&
    within_bound "kill -9 of the instance" killed 2000
}

# kill -9 of the supervisor: systemd starts the unit again (its supervisor and a new
# instance, after what was left of the unit is stopped); the records logged meanwhile wait in
# the journal.
supervisor_pid() { in_dev systemctl show --property=MainPID --value vexo-syslogforward.service; }
supervisor_changed() { local now; now=$(supervisor_pid) && [ "${now:-0}" != 0 ] && [ "${now}" != "$1" ]; }
check_kill_supervisor() {
  local supervisor before
  supervisor=$(supervisor_pid)
  before=$(instance_pid)
  start_stream supervised 2000
  sleep 3
  in_dev kill -KILL "${supervisor}"
  eventually 30 supervisor_changed "${supervisor}" && eventually 30 instance_changed "${before}" &&
    in_dev systemctl is-active --quiet vexo-syslogforward.service && in_forwarding_unit &&
    within_bound "kill -9 of the supervisor" supervised 2000
}

# A burst as fast as logger writes it (under journald's rate limit of 10,000 records in
# 30 s), the instance killed as soon as it is logged: what was read from the journal but not
# yet sent is what a crash can lose.
check_burst_kill() {
  local before
  before=$(instance_pid)
  in_dev sh -c 'seq 1 5000 | sed "s/^/burst /" | logger -t burst' || return 1
  in_dev kill -KILL "${before}"
  stream_pid=""
  stream_started=$(date +%s.%N)
  eventually 30 instance_changed "${before}" &&
    within_bound "kill -9 right after a burst" burst 5000 "${BURST_LOSS_BOUND}"
}

# A "set" that changes what runs (its severity filter, every severity named, so the same
# records pass) replaces the instance within the bound; the same "set" again leaves it be.
every_severity='"level_filter": "emerg,alert,crit,err,warning,notice,info,debug"'
set_every_severity() {
  http VEXO.Core.SyslogClient set "${forward_settings/\"level_filter\": \"\"/${every_severity}}" |
    grep -q '"success":true'
}
check_set_restart() {
  local before
  before=$(instance_pid)
  start_stream restarted 2000
  sleep 3
  set_every_severity && eventually 30 instance_changed "${before}" &&
    within_bound "a \"set\"" restarted 2000 || return 1
  before=$(instance_pid)
  set_every_severity && [ "$(instance_pid)" = "${before}" ] ||
    { log "an identical \"set\" replaced the instance ${before}"; return 1; }
}

check_upgrade() {
  cp "${upgrade_deb}" "${dev}/root/upgrade.deb" || return 1
  start_stream upgraded 2000
  sleep 3
  in_dev dpkg -i /root/upgrade.deb >"${state}/dpkg-upgrade.log" 2>&1 &&
    eventually 30 instance_runs &&
    within_bound "an upgrade" upgraded 2000
}

# Records logged at boot before the forwarding unit starts arrive once it has.
install_boot_probe() {
  cat >"${dev}/etc/systemd/system/boot-probe.service" <<'EOF'
[Unit]
Description=Logs five records at boot, before forwarding starts
Before=vexo-syslogforward-boot.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'b=$(cat /proc/sys/kernel/random/boot_id); for i in 1 2 3 4 5; do logger -t bootprobe "boot $b record $i"; done'
[Install]
WantedBy=multi-user.target
EOF
  in_dev systemctl enable --quiet boot-probe.service
}
check_reboot() {
  reboot_container "${run}" "${machine}" "${bootlog}" || return 1
  start_receiver || return 1
  start_receiver2 || return 1
  local boot
  boot=$(in_dev cat /proc/sys/kernel/random/boot_id)
  eventually 60 sh -c "[ \$(grep -c 'bootprobe|.*\\[boot ${boot} record [1-5]\\]\$' '${dev}${received}') -ge 5 ]" &&
    eventually 60 sh -c "[ \$(grep -c 'bootprobe|.*\\[boot ${boot} record [1-5]\\]\$' '${dev}${received2}') -ge 5 ]"
}
check_host_and_page_after_reboot() {
  eventually 30 in_dev curl -sSf -o /dev/null http://127.0.0.1:8080/ &&
    http VEXO.Core.SyslogClient get | grep -q '"enable":true'
}

# The page and the API over HTTPS, with the device CA (the page's own download) as the only
# trust: under the device's host name, which the server certificate names, and with HSTS;
# plain HTTP stays on loopback.
check_https() {
  download_ca || return 1
  local name headers
  name=$(in_dev hostname)
  headers=$(eventually 30 in_dev curl -sSf --max-time 30 --cacert /root/ro-download.crt \
    --capath /nonexistent --resolve "${name}:8443:127.0.0.1" -D - -o /dev/null \
    "https://${name}:8443/") || return 1
  printf '%s\n' "${headers}" | grep -qi '^strict-transport-security: max-age=' || {
    log "no HSTS over HTTPS: ${headers}"
    return 1
  }
  in_dev curl -sSf --max-time 30 --cacert /root/ro-download.crt --capath /nonexistent \
    --resolve "${name}:8443:127.0.0.1" -H "Authorization: Bearer $(cat "${dev}/etc/vexo-webapi/token")" \
    -d api=VEXO.Core.SyslogClient -d version=1 -d method=get "https://${name}:8443/webapi/entry" |
    grep -q '"success":true'
}

# A read-only /usr, as a firmware image may mount it: the host and the forwarding instance
# restarted on it, and everything they write (the device CA made afresh by "download", an
# uploaded CA, the settings, the queue) lands under /etc, /var/lib or /run. Undone at the
# end, for the purge.
upload_ca() {
  in_dev curl -sS --max-time 30 -H "Authorization: Bearer $(cat "${dev}/etc/vexo-webapi/token")" \
    -F api=VEXO.Core.SyslogClient.CA -F version=1 -F method=upload -F file=@/root/ro-ca.crt \
    http://127.0.0.1:8080/webapi/entry
}
download_ca() {
  in_dev curl -sS --max-time 30 -H "Authorization: Bearer $(cat "${dev}/etc/vexo-webapi/token")" \
    -d api=VEXO.Core.SyslogClient.CA -d version=1 -d method=download -o /root/ro-download.crt \
    http://127.0.0.1:8080/webapi/entry
}
check_read_only_usr() {
  in_dev mount --bind /usr /usr && in_dev mount -o remount,bind,ro /usr || return 1
  local ok=0
  if in_dev touch /usr/.vexo-ro-probe 2>/dev/null; then
    log "/usr is not read-only"
    ok=1
  fi
  in_dev rm -rf /var/lib/vexosyslog/keys/ca.crt /var/lib/vexosyslog/keys/ca.key \
    /var/lib/vexosyslog/keys/client.crt /var/lib/vexosyslog/keys/client.key
  in_dev openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=read-only usr CA" -keyout /root/ro-ca.key -out /root/ro-ca.crt 2>/dev/null &&
    in_dev systemctl restart vexo-webapi.service vexo-syslogforward.service &&
    eventually 30 in_dev curl -sSf -o /dev/null http://127.0.0.1:8080/ &&
    upload_ca | grep -q '"success":true' &&
    in_dev cmp -s /root/ro-ca.crt /var/lib/vexosyslog/client_keys/ca.crt &&
    download_ca && in_dev cmp -s /root/ro-download.crt /var/lib/vexosyslog/keys/ca.crt &&
    set_forwarding && eventually 20 instance_runs && marker || ok=1
  # Lazily: the programs started on it keep it until they end (the purge stops them).
  in_dev umount --lazy /usr || ok=1
  return "${ok}"
}

# The metrics for node_exporter, written by the package's timer's service where that
# directory exists: they go with the package.
metrics_file=/var/lib/prometheus/node-exporter/vexo-syslogclient.prom
check_purge() {
  local files
  in_dev mkdir -p "${metrics_file%/*}" && in_dev systemctl start vexo-syslog-metrics.service &&
    grep -q '^vexo_syslog_forwarding_enabled 1$' "${dev}${metrics_file}" || {
    log "no metrics written before the purge"
    return 1
  }
  # Every file the package installed (its directories may be shared with other packages).
  files=$(in_dev sh -c 'dpkg-query -L vexo-syslogclient | while read -r f; do [ -d "$f" ] || echo "$f"; done')
  in_dev dpkg --purge vexo-syslogclient >"${state}/dpkg-purge.log" 2>&1 || return 1
  local left
  left=$(our_processes)
  if [ -n "${left}" ]; then
    log "left running after the purge: ${left}"
    return 1
  fi
  local f
  for f in ${files} /usr/vexo /usr/lib/vexo-syslogclient /usr/libexec/vexo-syslogclient \
    /usr/share/vexo-syslogclient /etc/vexosyslog /etc/vexo-webapi /var/lib/vexosyslog \
    /var/lib/vexo-webapi /run/vexosyslog "${metrics_file}"; do
    if [ -e "${dev}${f}" ] || [ -L "${dev}${f}" ]; then
      log "left after the purge: ${f}"
      return 1
    fi
  done
}

run_checks() {
  check "the package installs and its units start" check_install
  check "the receiver listens" start_receiver
  check "a \"set\" starts forwarding in its own unit" check_set_starts_forwarding
  check "a program's record arrives with program name, severity and MSG" check_program_record
  check "the status says forwarding" check_status_forwarding
  check "a blank the program wrote stays" check_leading_blank_kept
  check "a deselected application's record does not arrive" check_deselected_application
  check "rsyslog's complaints do not arrive" check_rsyslog_complaints
  check "the severity filter forwards only the severities listed" check_severity_filter
  check "BSD over TCP: program name and MSG as written" check_bsd_over_tcp
  check "UDP: a record arrives" check_udp
  check "TLS with the server's CA uploaded: a record arrives" check_tls
  local bound="loses at most ${LOSS_BOUND}, sends at most ${DUPLICATE_BOUND} twice"
  check "kill -9 of the instance ${bound}" check_kill_instance
  check "kill -9 right after a burst loses at most ${BURST_LOSS_BOUND}, sends at most ${DUPLICATE_BOUND} twice" check_burst_kill
  check "kill -9 of the supervisor ${bound}" check_kill_supervisor
  check "a \"set\" ${bound}" check_set_restart
  check "an upgrade to the next version (this package relabelled) ${bound}" check_upgrade
  check "60,000 records in 5 s from a unit: each arrives or is counted, at most ${DUPLICATE_BOUND} twice" check_burst_defaults
  check "30,000 records in 5 s with a 64 MB journal: each arrives or is counted, at most ${DUPLICATE_BOUND} twice" check_burst_small_journal
  check "what journald says its rate limit dropped is counted in the status, with its time" check_suppressed_counted
  check "logging as fast as possible for ${sustained_seconds} s: every record arrives (beside stock rsyslog)" check_sustained
  check "systemctl stop stops forwarding; a \"set\" starts it again" check_unit_stop
  check "a second destination gets the records too" check_second_destination
  check "RELP to imrelp, collector restarted mid-stream: none lost, at most ${RELP_DUPLICATE_BOUND} twice" check_relp_collector_restart
  check "the boot probe is installed" install_boot_probe
  check "records logged at boot arrive at both destinations after a reboot" check_reboot
  check "the host and the page answer after a reboot" check_host_and_page_after_reboot
  check "the page and the API answer over HTTPS with the device CA" check_https
  check "HTTPS: a late address is in the certificate, IPv6 is served, plain HTTP stays on loopback" check_late_address
  check "with /usr read-only: upload, download, set and records" check_read_only_usr
  check "a purge leaves no process and no file of the package, its metrics file included" check_purge
  check "the upgrade from 1.0.0 with its relay: a stream and 1.0.0's spool arrive once, the relay is off" check_release_upgrade
}
