#!/bin/sh
# Writes tarn(1), gzipped, from the program's own help texts, so the page
# cannot drift from the program: the name line from `tarn -h`, the body from
# `tarn --help` and `tarn --version` through help2man, and a COMMANDS
# section holding each command's `--help`.
#   man.sh TARN OUTPUT
set -eu
tarn=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# roff reads a backslash as an escape, a leading dot or quote as a request,
# and a bare - as a hyphen that would not paste back as an option's dash.
as_roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

{
  echo '[COMMANDS]'
  for command in $("$tarn" --help | sed -n '/^Subcommands:$/,$ s/^  \([a-z]*\) .*/\1/p'); do
    printf '.SS "tarn %s"\n.nf\n' "$command"
    "$tarn" "$command" --help | as_roff
    echo '.fi'
  done
} >"$work/commands.h2m"

name=$("$tarn" -h | sed -n '1s/\.$//p')
help2man --no-info --no-discard-stderr --section=1 --name="$name" --include="$work/commands.h2m" \
  --output="$work/tarn.1" "$tarn"
gzip -9n <"$work/tarn.1" >"$out"
