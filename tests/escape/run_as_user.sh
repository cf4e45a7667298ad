#!/bin/sh
# Runs a test program as an ordinary user:
#   run_as_user.sh [--uv UV] TEST [COMPANION...]
# As root, the user is created on first use and the program is copied, with
# its companions (files or directories it finds beside itself), where that
# user can run it: the build tree may sit under a private home. --uv copies
# that uv too and names it in TARN_UV, since the root's uv may be private as
# well. Otherwise the caller already is an ordinary user.
set -eu
uv=""
if [ "$1" = "--uv" ]; then uv=$2; shift 2; fi
tests=$1
shift
if [ "$(id -u)" -ne 0 ]; then exec "$tests"; fi

user=tarn-escape
id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
dir=$(mktemp -d /var/tmp/tarn-escape-bin-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp -R "$tests" "$@" "$dir/"
env=""
if [ -n "$uv" ]; then
  cp "$uv" "$dir/uv"
  env="TARN_UV=$dir/uv"
fi
chmod -R a+rX "$dir"
setpriv --reuid="$user" --regid="$user" --clear-groups --reset-env -- env $env "$dir/$(basename "$tests")"
