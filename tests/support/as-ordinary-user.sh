#!/bin/sh
# Runs a test executable as an ordinary user. CI runs as root, and bwrap and the overlay
# take another path for root than for a user, so the sandbox's tests run as both.
# Exits 77 (a skip to ctest) with the reason where this machine does not allow it.
set -eu
if [ "$(id -u)" != 0 ]; then
  exec "$@"
fi
if ! command -v setpriv >/dev/null 2>&1; then
  echo "skip: setpriv is not installed"
  exit 77
fi
uid=${QRVN_ORDINARY_UID:-65534}
gid=${QRVN_ORDINARY_GID:-65534}
home=$(mktemp -d "${TMPDIR:-/tmp}/qrvn-user-home.XXXXXX")
chmod 755 "$home"
chown "$uid:$gid" "$home"
trap 'rm -rf "$home"' EXIT INT TERM
run() {
  env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS HOME="$home" TMPDIR="$home" USER=nobody LOGNAME=nobody \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"
}
if ! run test -x "$1"; then
  echo "skip: uid $uid cannot run $1 (a folder on the way is closed to other users)"
  exit 77
fi
status=0
run "$@" || status=$?
exit $status
