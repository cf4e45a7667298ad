#!/bin/sh
# Runs a test binary as an ordinary user. As root, the user is created on
# first use; otherwise the caller already is an ordinary user.
set -eu
user=tarn-escape
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
exec setpriv --reuid="$user" --regid="$user" --clear-groups --reset-env -- "$@"
