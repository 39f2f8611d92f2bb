# The throw-away booted device of the booted-device stage: a minimal Debian root (made once
# with mmdebstrap and kept in the state directory), an overlay on it for each run, booted
# with systemd-nspawn on a private network. Sourced by booted-device.sh.
#
# Everything started here is stopped by its id: the container by its nspawn pid (its
# systemd first asked to power off, with a bound, then killed), the overlay by its mount
# point.

# The apt sources the root is made from: the machine's own Debian sources.
boot_sources() {
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    echo /etc/apt/sources.list.d/debian.sources
  elif [ -f /etc/apt/sources.list ]; then
    echo /etc/apt/sources.list
  else
    echo "deb http://deb.debian.org/debian bookworm main"
  fi
}

# make_root STATE PACKAGES...: the root holding PACKAGES (its path on stdout), made once
# per package list and kept under STATE.
make_root() {
  local state=$1
  shift
  local key
  key=$(printf '%s\n' "$@" | sort -u | sha256sum | cut -c1-16)
  local root="${state}/root-${key}"
  if [ ! -f "${root}/.complete" ]; then
    rm -rf "${state}"/root-* "${state}/root.tar"
    mkdir -p "${root}"
    local include
    include=$(printf '%s,' "$@")
    log "making the device root (${#@} packages) with mmdebstrap"
    if ! timeout 900 mmdebstrap --quiet --variant=minbase --include="${include%,}" \
      bookworm "${state}/root.tar" "$(boot_sources)" >"${state}/mmdebstrap.log" 2>&1; then
      tail -20 "${state}/mmdebstrap.log" >&2
      return 1
    fi
    tar -xf "${state}/root.tar" -C "${root}" && rm -f "${state}/root.tar" || return 1
    # A device with a name of its own, and no login prompt on the console.
    echo vexo-device >"${root}/etc/hostname"
    ln -sf /dev/null "${root}/etc/systemd/system/console-getty.service"
    touch "${root}/.complete"
  fi
  echo "${root}"
}

# overlay_up ROOT DIR: mounts a writable overlay of ROOT on DIR/merged (DIR/upper holds the
# run's changes); where the file system cannot hold an overlay's upper directory, a copy of
# ROOT instead.
overlay_up() {
  local root=$1 dir=$2
  mkdir -p "${dir}/upper" "${dir}/work" "${dir}/merged"
  mount -t overlay overlay \
    -o "lowerdir=${root},upperdir=${dir}/upper,workdir=${dir}/work" "${dir}/merged" 2>/dev/null ||
    { log "no overlay here: a copy of the root instead"; cp -a "${root}/." "${dir}/merged/"; }
}

overlay_down() {
  local dir=$1
  if mountpoint -q "${dir}/merged"; then umount "${dir}/merged" || umount -l "${dir}/merged"; fi
  rm -rf "${dir}"
}

BOOT_PID=""     # the systemd-nspawn process of the running container
BOOT_LEADER=""  # the container's systemd (its pid as the machine sees it)

# The control groups the container runs in, one of its own in each hierarchy that systemd
# uses (the named v1 one and the unified one, or a v2-only tree). With --keep-unit a container
# starts in its caller's group, and two containers booted at once from one group make their
# units' groups in the same place: one's "systemctl stop" then misses its own processes. Where
# a group cannot be made the container stays in its caller's.
BOOT_CGROUPS=()

# make_own_cgroups NAME: makes NAME's groups under this shell's, in BOOT_CGROUPS.
make_own_cgroups() {
  local name=$1 root current
  BOOT_CGROUPS=()
  for root in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -e "${root}/cgroup.procs" ] || continue
    # This shell's group in that hierarchy: "N:name=systemd:PATH" for v1, "0::PATH" for v2.
    if [ "${root}" = /sys/fs/cgroup/systemd ]; then
      current=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
    else
      current=$(sed -n 's/^0:://p' /proc/self/cgroup)
    fi
    mkdir -p "${root}${current%/}/${name}" 2>/dev/null && BOOT_CGROUPS+=("${root}${current%/}/${name}")
    [ "${root}" = /sys/fs/cgroup ] && break  # a v2-only tree: the one hierarchy
  done
}

# remove_own_cgroups: removes the groups of a container that ended, with the ones its
# systemd made inside (empty by then), deepest first.
remove_own_cgroups() {
  local dir
  for dir in "${BOOT_CGROUPS[@]}"; do
    find "${dir}" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  BOOT_CGROUPS=()
}

# boot_container DIR NAME LOG: boots DIR/merged as machine NAME; returns once its systemd
# reports the boot finished (at most 120 s), 1 when it does not.
boot_container() {
  local dir=$1 name=$2 logfile=$3
  make_own_cgroups "${name}"
  # --register=no and --keep-unit: the build machine need not run systemd itself.
  (
    for group in "${BOOT_CGROUPS[@]}"; do echo "${BASHPID}" >"${group}/cgroup.procs" 2>/dev/null; done
    exec systemd-nspawn --quiet --boot --private-network --register=no --keep-unit \
      --console=read-only --machine="${name}" -D "${dir}/merged"
  ) >>"${logfile}" 2>&1 </dev/null &
  BOOT_PID=$!
  BOOT_LEADER=""
  local deadline=$((SECONDS + 120)) child
  while [ -z "${BOOT_LEADER}" ]; do
    if ! kill -0 "${BOOT_PID}" 2>/dev/null || [ "${SECONDS}" -ge "${deadline}" ]; then
      log "container ${name} did not start (log: ${logfile})"
      return 1
    fi
    for child in $(pgrep -P "${BOOT_PID}"); do
      [ "$(cat "/proc/${child}/comm" 2>/dev/null)" = systemd ] && BOOT_LEADER=${child}
    done
    [ -n "${BOOT_LEADER}" ] || sleep 0.1
  done
  # Until its systemd answers and has finished starting the boot's units.
  local state=""
  while :; do
    state=$(nsenter -t "${BOOT_LEADER}" -a systemctl is-system-running 2>/dev/null)
    case "${state}" in
    running) return 0 ;;
    degraded)
      log "container ${name} booted degraded: $(in_dev systemctl --failed --no-legend --plain | tr '\n' ' ')"
      return 0
      ;;
    esac
    if ! kill -0 "${BOOT_PID}" 2>/dev/null || [ "${SECONDS}" -ge "${deadline}" ]; then
      log "container ${name} did not finish booting (${state:-no answer})"
      return 1
    fi
    sleep 0.2
  done
}

# in_dev COMMAND...: runs COMMAND inside the booted container.
in_dev() {
  nsenter -t "${BOOT_LEADER}" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# wait_container_gone SECONDS: true once the nspawn process has ended.
wait_container_gone() {
  local deadline=$((SECONDS + $1))
  while kill -0 "${BOOT_PID}" 2>/dev/null; do
    [ "${SECONDS}" -lt "${deadline}" ] || return 1
    sleep 0.1
  done
  wait "${BOOT_PID}" 2>/dev/null
  return 0
}

# reboot_container DIR NAME LOG: a reboot as the device sees it. nspawn ends when the
# container reboots; its unit starts it again (RestartForceExitStatus=133), and so do we.
reboot_container() {
  in_dev systemctl reboot || return 1
  wait_container_gone 60 || return 1
  boot_container "$@"
}

# stop_container: powers the container off (30 s at most), else kills nspawn by its pid.
stop_container() {
  [ -n "${BOOT_PID}" ] || return 0
  if kill -0 "${BOOT_PID}" 2>/dev/null; then
    [ -n "${BOOT_LEADER}" ] && in_dev systemctl poweroff >/dev/null 2>&1
    if ! wait_container_gone 30; then
      # Killing the container's init ends every process of its pid namespace.
      log "container did not power off within 30 s; killing it (init pid ${BOOT_LEADER})"
      [ -n "${BOOT_LEADER}" ] && kill -KILL "${BOOT_LEADER}" 2>/dev/null
      wait_container_gone 10 || kill -KILL "${BOOT_PID}" 2>/dev/null
      wait_container_gone 10
    fi
  fi
  BOOT_PID=""
  BOOT_LEADER=""
  remove_own_cgroups
}
