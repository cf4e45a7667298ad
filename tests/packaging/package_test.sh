#!/bin/sh
# tarn as a user installs it, from an existing build tree:
#   package_test.sh BUILD_DIR EXAMPLE_TEST EXAMPLE
# `cmake --install` to a prefix that is then moved whole: the tool still
# finds its box helper and runs the example; the completions load and the
# man page renders. Then the Debian package: its metadata and contents,
# and the tool run from the extracted package.
set -eu
build=$1
example_test=$2
example=$3
work=$(mktemp -d /var/tmp/tarn-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
export HOME="$work/home"
cd "$work"

fail() {
  echo "package_test: $*" >&2
  exit 1
}
# Exits non-zero when the file lacks the line (a fixed string).
has_line() { grep -qxF -- "$2" "$1" || fail "$1 lacks: $2"; }

# `tarn doctor` from a tree, outside any project: the process tier needs the
# box helper, so it reads yes only when the tool found the helper.
process_tier() {
  "$1/bin/tarn" doctor >"$work/doctor" || fail "tarn doctor from $1 failed: $(cat "$work/doctor")"
  grep -q "^  process  *$2" "$work/doctor" || fail "$1: process tier is not '$2': $(cat "$work/doctor")"
}

echo "== cmake --install to a prefix, moved whole"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$work/moved"
tree=$work/moved
[ "$("$tree/bin/tarn" --version)" = 0.1.0 ] || fail "tarn --version from the moved prefix"
[ -x "$tree/libexec/tarn/kvo-box" ] || fail "kvo-box is not in libexec/tarn"
process_tier "$tree" yes

# Control: without its helper the tool refuses the process tier; it never
# looks on PATH, where a kvo-box is on offer.
mv "$tree/libexec/tarn/kvo-box" "$work/kvo-box"
(PATH="$work:$PATH" && process_tier "$tree" no)
# A helper beside the tool (as in a build tree) wins over libexec, where a
# build tree inside a project would let confined code plant one.
cp "$work/kvo-box" "$tree/bin/kvo-box"
printf '#!/bin/sh\ntouch "%s/planted-ran"\n' "$work" >"$tree/libexec/tarn/kvo-box"
chmod +x "$tree/libexec/tarn/kvo-box"
process_tier "$tree" yes
[ ! -e "$work/planted-ran" ] || fail "the helper in libexec ran though one sits beside the tool"
rm "$tree/bin/kvo-box"
mv "$work/kvo-box" "$tree/libexec/tarn/kvo-box"

echo "== the example, run by the installed tarn"
"$example_test" "$example" "$tree/bin/tarn" >"$work/example" 2>&1 || { cat "$work/example"; fail "the example failed"; }

echo "== completions and the man page"
bash -c ". '$tree/share/bash-completion/completions/tarn' && complete -p tarn" >"$work/complete"
has_line "$work/complete" "complete -F _tarn tarn"
completions="$tree/share/bash-completion/completions/tarn $tree/share/zsh/site-functions/_tarn
  $tree/share/fish/vendor_completions.d/tarn.fish"
# Each shell completes every command and option the program declares.
for command in $("$tree/bin/tarn" --help | sed -n '/^Subcommands:$/,$ s/^  \([a-z]*\) .*/\1/p'); do
  options=$("$tree/bin/tarn" "$command" --help | sed -n 's/^  \(-h,\)\{0,1\}--\([a-z-]*\).*/\2/p')
  for file in $completions; do
    grep -q "\b$command\b" "$file" || fail "$file does not complete tarn $command"
    # fish names a long option without its dashes.
    for option in $options; do
      grep -qE -- "(--|-l )$option\b" "$file" || fail "$file does not complete tarn $command --$option"
    done
  done
done
MANWIDTH=80 man -l "$tree/share/man/man1/tarn.1.gz" >"$work/man" 2>"$work/man.err" || fail "man -l: $(cat "$work/man.err")"
grep -q "^ *tarn .* A security boundary for Python environments$" "$work/man" || fail "man: no NAME line"
has_line "$work/man" "   tarn run"

echo "== the Debian package"
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack" 2>&1 || { cat "$work/cpack"; fail "cpack"; }
deb=$(ls "$work"/deb/tarn_0.1.0_*.deb)
dpkg-deb -I "$deb" >"$work/info"
has_line "$work/info" " Package: tarn"
has_line "$work/info" " Version: 0.1.0"
has_line "$work/info" " Recommends: podman, uidmap, libcurl4"
# Taken from the programs' shared libraries.
grep -q "^ Depends: .*libc6 (>= " "$work/info" || fail "no shared-library dependencies: $(cat "$work/info")"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for path in ./usr/bin/tarn ./usr/libexec/tarn/kvo-box ./usr/share/man/man1/tarn.1.gz \
  ./usr/share/bash-completion/completions/tarn ./usr/share/zsh/vendor-completions/_tarn \
  ./usr/share/fish/vendor_completions.d/tarn.fish; do
  has_line "$work/contents" "$path"
done

echo "== the tool from the extracted package"
dpkg-deb -x "$deb" "$work/root"
[ "$("$work/root/usr/bin/tarn" --version)" = 0.1.0 ] || fail "tarn --version from the package"
process_tier "$work/root/usr" yes
echo "package_test: passed"
