// The observation shim mounted over the image's shells in an interactive
// run: every invocation passes through to the image's real shell, and a
// top-level `sh -c` command also leaves its text, the first bytes of each
// output stream and its status in the spool, capped so that the box cannot
// fill the host's disk through it.
#include <fmt/format.h>

#include "kvo/container/container.h"

namespace kvo::container {

namespace {

constexpr std::string_view kTemplate =
    "#!{orig}/bin/sh\n"
    "# kvo observation shim (env shell, container tier). Pass-through tee:\n"
    "# real shell + image utilities only; every failure path execs the real shell.\n"
    "case \"$0\" in\n"
    "  /*) real=\"{orig}$0\" ;;\n"
    "  *)  real=\"{orig}/bin/${{0##*/}}\" ;;\n"
    "esac\n"
    "[ -x \"$real\" ] || real=\"{orig}/bin/sh\"\n"
    "# Locate a `-c` short option (possibly clustered: -c, -lc, -ic) and the command\n"
    "# string that follows it. Stop at `--` or the first non-option (a script run,\n"
    "# which we do not observe).\n"
    "want= ; cmd= ; found=\n"
    "for a in \"$@\"; do\n"
    "  if [ -n \"$want\" ]; then cmd=$a ; found=1 ; break ; fi\n"
    "  case \"$a\" in\n"
    "    --) break ;;\n"
    "    -*c) want=1 ;;\n"
    "    -*) ;;\n"
    "    *) break ;;\n"
    "  esac\n"
    "done\n"
    "# Observe only top-level, non-interactive command invocations: a TTY session, a\n"
    "# script run, or a nested shell under an already-observed command pass through.\n"
    "if [ -z \"$found\" ] || [ -n \"$KVO_SHIM\" ] || [ -t 1 ]; then\n"
    "  exec \"$real\" \"$@\"\n"
    "fi\n"
    "KVO_SHIM=1\n"
    "export KVO_SHIM\n"
    "# kvo's own invocations are already captured by kvo itself: the wrap-bash hook\n"
    "# rewrites the agent's command to `kvo capture run -- <cmd>`, which captures it.\n"
    "# Recording it here would double-capture (and tee kvo's own summary output).\n"
    "# Pass through WITHOUT recording; KVO_SHIM (set above) also keeps any sub-shell\n"
    "# kvo spawns unrecorded. Mirrors the hook's own `first_base == \"kvo\"` skip.\n"
    "case \"$cmd\" in\n"
    "  kvo|kvo\\ *) exec \"$real\" \"$@\" ;;\n"
    "esac\n"
    "d=\"{spool}\"\n"
    "if [ ! -d \"$d\" ] || ! command -v tee >/dev/null 2>&1 || ! command -v mkfifo >/dev/null 2>&1; then\n"
    "  exec \"$real\" \"$@\"\n"
    "fi\n"
    "n=0\n"
    "while [ -e \"$d/cmd-$$-$n.cmd\" ] && [ \"$n\" -lt 1000 ]; do n=$((n+1)); done\n"
    "b=\"$d/cmd-$$-$n\"\n"
    "{{ printf '%s' \"$cmd\" > \"$b.cmd\"; }} 2>/dev/null || exec \"$real\" \"$@\"\n"
    "mkfifo \"$b.po\" \"$b.pe\" 2>/dev/null || {{ rm -f \"$b.cmd\"; exec \"$real\" \"$@\"; }}\n"
    "# Cap what lands in the host-side spool. The box chooses how much it writes\n"
    "# here, so an uncapped `tee` let `yes > /dev/stdout` fill the operator's disk —\n"
    "# the ingest side caps what it READS, which is a different thing.\n"
    "#\n"
    "# POSIX sh, so no process substitution: tee's file target is a second fifo whose\n"
    "# reader keeps only the first $cap bytes and then drains the rest to /dev/null.\n"
    "# Draining matters — without it tee would take EPIPE once the cap was hit and\n"
    "# the command's passthrough output would stop with it.\n"
    "cap={cap}\n"
    "mkfifo \"$b.oc\" \"$b.ec\" 2>/dev/null || {{ rm -f \"$b.cmd\" \"$b.po\" \"$b.pe\"; exec \"$real\" \"$@\"; }}\n"
    "{{ head -c \"$cap\" > \"$b.out\"; cat > /dev/null; }} < \"$b.oc\" &\n"
    "oc=$!\n"
    "{{ head -c \"$cap\" > \"$b.err\"; cat > /dev/null; }} < \"$b.ec\" &\n"
    "ec=$!\n"
    "tee \"$b.oc\" < \"$b.po\" &\n"
    "po=$!\n"
    "tee \"$b.ec\" < \"$b.pe\" >&2 &\n"
    "pe=$!\n"
    "\"$real\" \"$@\" > \"$b.po\" 2> \"$b.pe\"\n"
    "rc=$?\n"
    "wait \"$po\" \"$pe\" 2>/dev/null\n"
    "wait \"$oc\" \"$ec\" 2>/dev/null\n"
    "rm -f \"$b.po\" \"$b.pe\" \"$b.oc\" \"$b.ec\"\n"
    "printf '%s' \"$rc\" > \"$b.exit\" 2>/dev/null\n"
    "exit \"$rc\"\n";

}  // namespace

// The shebang names the image's own sh under /.kvo/orig, so the script never runs through the shim
// mounted over the image's shells. Each observed command leaves cmd-PID-N.cmd, .out, .err and
// .exit in /.kvo/spool. N is the first unused number from 0, and counting stops at 1000. The fifos
// are removed after the tee and head readers have been waited on, so .exit is written only once
// both capture files are complete.
std::string shim_script() {
    // The cap is 4194304 bytes (4 × 1024 × 1024), the most head -c keeps in each of .out and .err.
    // The rest of each stream is still read and discarded, so the command's own output is not cut
    // short.
    return fmt::format(fmt::runtime(kTemplate), fmt::arg("orig", "/.kvo/orig"), fmt::arg("spool", "/.kvo/spool"),
                       fmt::arg("cap", 4194304));
}

}  // namespace kvo::container
