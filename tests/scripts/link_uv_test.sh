#!/bin/sh
# scripts/link-uv writes nowhere but the user's own ~/.local/bin, and only
# when the first uv on PATH is a version manager's shim or there is none:
#   link_uv_test.sh LINK_UV
# As root the script runs as nobody (root's own place is /usr/local/bin,
# which a test must not write). Each case gets a fresh tree: a home, the uv
# pip installed (pip/uv), a pyenv-style shim (shims/uv) and a writable
# directory of another tool (tool/), and checks which files appeared and
# what the script said.
set -eu
work=$(mktemp -d /var/tmp/tarn-link-uv.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/link-uv"
chmod 755 "$work" "$work/link-uv"

as_user() {
  if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; else "$@"; fi
}

passed=0
failed=0
# case NAME PATH ADDED MESSAGE [SETUP]
#   PATH: directories of the tree, in order, before /usr/bin:/bin;
#   ADDED: the paths link-uv must add, space-separated, and no others;
#   MESSAGE: a fixed string its output must hold, "" for none at all;
#   SETUP: shell run in the tree first.
case_() {
  name=$1 dirs=$2 expected=$3 message=$4 setup=${5:-}
  t=$work/$name
  mkdir -p "$t/home" "$t/pip" "$t/shims" "$t/tool"
  printf 'a uv binary\n' >"$t/pip/uv"
  printf '#!/bin/sh\nexec pyenv exec uv "$@"\n' >"$t/shims/uv"
  chmod 755 "$t/pip/uv" "$t/shims/uv"
  [ -z "$setup" ] || (cd "$t" && eval "$setup")
  [ "$(id -u)" -ne 0 ] || chown -R nobody "$t/home" "$t/tool"
  chmod -R a+rX "$t"
  path=""
  for dir in $dirs; do path="$path$t/$dir:"; done
  (cd "$t" && find . | sort) >"$work/before"
  if ! out=$(as_user env -i HOME="$t/home" PATH="${path}/usr/bin:/bin" sh "$work/link-uv" "$t/pip/uv" 2>&1); then
    echo "FAIL $name: link-uv failed: $out"
    failed=$((failed + 1))
    return
  fi
  added=$( (cd "$t" && find . | sort) | comm -13 "$work/before" - | tr '\n' ' ')
  if [ "$added" != "$expected" ]; then
    echo "FAIL $name: added [$added], expected [$expected]"
    failed=$((failed + 1))
  elif [ -z "$message" ] && [ -n "$out" ]; then
    echo "FAIL $name: expected no output: $out"
    failed=$((failed + 1))
  elif ! printf '%s\n' "$out" | grep -qF -- "$message"; then
    echo "FAIL $name: output lacks '$message': $out"
    failed=$((failed + 1))
  elif [ -n "$(find "$t/tool" -newer "$work/before")" ]; then
    echo "FAIL $name: wrote into another tool's directory"
    failed=$((failed + 1))
  else
    echo "ok   $name"
    passed=$((passed + 1))
  fi
}

link="./home/.local ./home/.local/bin ./home/.local/bin/uv "
# The shim is first, with a writable directory of another tool before it
# (which the former set-up wrote into): the link goes into ~/.local/bin
# only, and the user is told to put it first or set TARN_UV.
case_ shim-first "tool shims" "$link" "put $work/shim-first/home/.local/bin first on PATH, or set TARN_UV="
# ~/.local/bin already first on PATH: the new link wins, nothing to say
# beyond what was linked.
case_ local-first "home/.local/bin tool shims" "$link" "linked $work/local-first/home/.local/bin/uv"
# No uv on PATH: tarn also looks in ~/.local/bin.
case_ no-uv "tool" "$link" "linked"
# A real uv first: nothing is written and nothing said.
case_ real-first "pip shims tool" "" ""
# Something of the user's own already in ~/.local/bin is never replaced.
case_ occupied "tool shims" "" "is not the uv pip installed: set TARN_UV=" \
  "mkdir -p home/.local/bin && echo mine >home/.local/bin/uv"
# A link named uv leading to a multi-call manager binary is a shim too.
case_ multi-call "tool managed" "$link" "is a version manager's shim" \
  "mkdir managed && printf 'x' >tool/mise && chmod 755 tool/mise && ln -s ../tool/mise managed/uv"

echo "link_uv_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
