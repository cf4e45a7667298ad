#!/bin/sh
# Runs the escape tests as an ordinary user. As root, the user is created on
# first use and the test programs are copied where that user can run them
# (the build tree may sit under a private home); otherwise the caller
# already is an ordinary user.
set -eu
tests=$1
if [ "$(id -u)" -ne 0 ]; then exec "$tests"; fi

user=tarn-escape
id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
dir=$(mktemp -d /var/tmp/tarn-escape-bin-XXXXXX)
trap 'rm -rf "$dir"' EXIT
bin=$(dirname "$tests")
cp "$tests" "$bin/escape_probe" "$bin/kvo-box" "$dir/"
chmod 755 "$dir"
setpriv --reuid="$user" --regid="$user" --clear-groups --reset-env -- "$dir/$(basename "$tests")"
