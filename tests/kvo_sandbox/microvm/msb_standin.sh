#!/bin/sh
# A stand-in for the microVM runtime `msb`, for tests: it answers the calls
# the microvm tier makes and records each one, arguments separated by tabs,
# in "$MSB_STANDIN_DIR/calls".
#
#   --version             prints $MSB_STANDIN_VERSION ("msb 0.6.0" when
#                         unset); "fail" makes it exit 1 instead.
#   remove --force NAME   ends the run of VM NAME, if one is running.
#   run ... IMAGE -- /.msb/scripts/kvo-env CMD...
#                         runs CMD on the host in the workspace mounted at
#                         /work, with nothing of the caller's environment:
#                         the preload script given by --script-path
#                         exports the guest's variables and runs CMD, as the
#                         runtime does inside the VM. The script's mode and
#                         path go to "$MSB_STANDIN_DIR/preloads".
#                         $MSB_STANDIN_SIGNAL: a signal it first sends to
#                         its caller. $MSB_STANDIN_RUN_FAIL: exit 1 with an
#                         error instead of running anything.
dir=${MSB_STANDIN_DIR:?MSB_STANDIN_DIR must name a directory for the records}
printf '%s\t' "$@" >> "$dir/calls"
printf '\n' >> "$dir/calls"

case "$1" in
--version)
    [ "${MSB_STANDIN_VERSION:-}" = fail ] && exit 1
    echo "${MSB_STANDIN_VERSION:-msb 0.6.0}"
    exit 0 ;;
remove)
    [ "$2" = --force ] || exit 2
    pidfile="$dir/$3.pid"
    if [ -f "$pidfile" ]; then
        kill -KILL "$(cat "$pidfile")" 2>/dev/null
        rm -f "$pidfile"
    fi
    exit 0 ;;
run) shift ;;
*) echo "msb stand-in: unknown command $1" >&2; exit 2 ;;
esac

name= work= script=
while [ $# -gt 0 ]; do
    case "$1" in
    --) shift; break ;;
    --name) name=$2; shift 2 ;;
    --mount-dir)
        case "$2" in *:/work:r[ow]) work=${2%:/work:r[ow]} ;; esac
        shift 2 ;;
    --script-path) script=${2%:kvo-env}; shift 2 ;;
    --quiet|--replace|--no-net|--tty|--no-tty) shift ;;
    --*) shift 2 ;;
    *) shift ;;
    esac
done
[ "$1" = /.msb/scripts/kvo-env ] || { echo "msb stand-in: no preload entry" >&2; exit 2; }
shift

if [ -n "${MSB_STANDIN_RUN_FAIL:-}" ]; then
    echo "msb stand-in: image not found" >&2
    exit 1
fi
printf '%s %s\n' "$(stat -c %a "$script")" "$script" >> "$dir/preloads"
echo $$ > "$dir/$name.pid"
[ -n "${MSB_STANDIN_SIGNAL:-}" ] && kill -"$MSB_STANDIN_SIGNAL" "$PPID"
cd "$work" || exit 2
exec env -i PATH=/usr/bin:/bin sh "$script" "$@"
