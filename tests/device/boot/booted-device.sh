#!/usr/bin/env bash
# The booted-device stage: the Debian package installed in a throw-away container booted
# with systemd, checked there against receivers inside the container. Records come from
# programs through the device's system logger (logger, journald), never written straight
# into the forwarder.
#
# Usage: tests/device/boot/booted-device.sh PACKAGE.deb STATE_DIR RELEASE-1.0.0.deb
# Exit status: 0 every check passed, 1 a check failed, 77 the container cannot boot here
# (the reason is printed).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
state=$(mkdir -p "$2" && cd "$2" && pwd)
release_deb=$(realpath "$3")
machine="vexo-boot-$$"
run="${state}/run-$$"
bootlog="${state}/boot-$$.log"
rm -f "${state}"/boot-*.log  # an earlier run's

log() { echo "booted device: $*" >&2; }
. "${here}/container.sh"

failures=0
# check NAME COMMAND...: one verdict line per check, with the seconds it took (so that the
# stage's time can be kept in view; no check is judged by it).
check() {
  local name=$1 began=${SECONDS}
  shift
  if "$@"; then
    echo "  ok    ${name} ($((SECONDS - began)) s)"
  else
    echo "  FAIL  ${name} ($((SECONDS - began)) s)"
    failures=$((failures + 1))
  fi
}

# eventually SECONDS COMMAND...: true as soon as COMMAND succeeds, false after SECONDS.
eventually() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "${SECONDS}" -lt "${deadline}" ] || return 1
    sleep 0.2
  done
}

cleanup() {
  stop_container
  overlay_down "${run}"
}
trap cleanup EXIT

for tool in systemd-nspawn mmdebstrap nsenter; do
  if ! command -v "${tool}" >/dev/null; then
    echo "booted device: skipped: ${tool} is missing (Debian's systemd-container, mmdebstrap)"
    exit 77
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "booted device: skipped: booting a container needs root"
  exit 77
fi

# The root: a minimal Debian with systemd, the package's dependencies (the container has
# no network, so dpkg -i must find them there) and what the checks use.
depends=$(dpkg-deb -f "${deb}" Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/ //g')
# shellcheck disable=SC2086
root=$(make_root "${state}" systemd systemd-sysv dbus curl procps iproute2 ${depends}) || {
  log "cannot make the device root"
  exit 1
}

# The version an upgrade installs: the same files, a later version.
upgrade_deb="${state}/upgrade.deb"
rm -rf "${state}/upgrade"
dpkg-deb -R "${deb}" "${state}/upgrade" &&
  sed -i 's/^Version: .*/&+upgrade1/' "${state}/upgrade/DEBIAN/control" &&
  dpkg-deb -b "${state}/upgrade" "${upgrade_deb}" >/dev/null || exit 1
rm -rf "${state}/upgrade"

# The numbered records' sender and receiver (feedbench.c), built here for the container,
# which has the same Debian as this machine.
feedbench="${state}/feedbench"
cc -O2 -Wall -Wextra -o "${feedbench}" "${here}/feedbench.c" || exit 1

overlay_up "${root}" "${run}" || { log "cannot mount the overlay"; exit 1; }
dev="${run}/merged"
started=${SECONDS}
if ! boot_container "${run}" "${machine}" "${bootlog}"; then
  tail -20 "${bootlog}" >&2
  echo "booted device: skipped: systemd-nspawn cannot boot a container on this machine (log above)"
  exit 77
fi
log "booted in $((SECONDS - started)) s"

. "${here}/checks.sh"
run_checks

echo "booted device: ${failures} check(s) failed"
[ "${failures}" -eq 0 ]
