#!/bin/sh
# Runs the README's example with the given tarn and checks what it shows:
# the project's own files work, a credential read and a connection fail.
set -eu
out=$(TARN="$2" "$1" 2>&1) || { printf '%s\n' "$out"; exit 1; }
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -q "^read and write the project's files *ok "
printf '%s\n' "$out" | grep -q "^read ~/.aws/credentials *REFUSED "
printf '%s\n' "$out" | grep -q "^connect to 1.1.1.1:443 *REFUSED "
