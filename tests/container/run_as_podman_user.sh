#!/bin/sh
# Runs the container tier's tests as the ordinary user that
# scripts/setup-container-tests prepared for rootless Podman:
#   run_as_podman_user.sh TEST [COMPANION...]
# As root the program and its companions (the box helper, the tool) are
# copied where that user can run them (the build tree may sit under a
# private home). Otherwise the caller
# runs them itself, and without rootless Podman the tests are skipped (77).
set -eu
tests=$1
shift
setup="$(dirname "$0")/../../scripts/setup-container-tests"
if [ "$(id -u)" -ne 0 ]; then
  command -v podman >/dev/null 2>&1 || exit 77
  exec "$tests"
fi

{ read -r user; read -r image; } <<EOF_NAMES
$("$setup" --print)
EOF_NAMES
id "$user" >/dev/null 2>&1 || { echo "run scripts/setup-container-tests first" >&2; exit 1; }
home=$(getent passwd "$user" | cut -d: -f6)
uid=$(id -u "$user")
dir=$(mktemp -d /var/tmp/tarn-container-bin-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$tests" "$@" "$dir/"
chmod -R a+rX "$dir"
setpriv --reuid="$user" --regid="$user" --init-groups --reset-env -- \
  env HOME="$home" XDG_RUNTIME_DIR="/run/user/$uid" PATH=/usr/sbin:/usr/bin:/sbin:/bin TARN_TEST_IMAGE="$image" \
  "$dir/$(basename "$tests")"
