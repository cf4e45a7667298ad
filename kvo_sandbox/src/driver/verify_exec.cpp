// The process-tier self-test. A kernel that advertises Landlock or Seatbelt
// can still refuse to run a confined command, so one is run before the tool
// relies on the tier; a policy that passed is not tested again.
#include <filesystem>

#include <fmt/format.h>

#include "driver/self_test.h"
#include "kvo/driver/run_driver.h"
#include "kvo/driver/spawn.h"
#include "support/metadata_failure.h"

namespace kvo {

namespace {

// Removes the scratch directory on every path.
class ScratchDir {
public:
    // Owns the removal of the directory: the destructor deletes it recursively and ignores any
    // error, so it never throws.
    explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The test forces the Process claim whatever the caller asked for, drops the profile's tool list,
// captures only Signal-level audit, and runs "true" in the scratch directory with nothing
// injected.
KvoResult<ExecOutcome> run_true(const ResolvedPolicy& resolved, const std::filesystem::path& dir) {
    ResolvedPolicy test;
    test.claim = IsolationClaim::Process;
    test.profile = resolved.profile;
    test.profile.tools.clear();
    test.audit.capture = AuditCapture::Signal;
    return run_with_env(test, dir, {"true"}, {});
}

}  // namespace

KvoError process_tier_not_functional(const std::string& cause) {
    return KvoError::metadata(fmt::format(
        "process-tier confinement is not functional on this host: {}. The kernel reports "
        "Landlock/user-namespace/seccomp support, but a confined command could not execute (e.g. "
        "AppArmor-restricted unprivileged user namespaces). Re-request --isolation workspace.",
        cause));
}

// On Linux, Process and Supervised launches report their own start failure. Elsewhere this is
// always false.
bool launch_verifies_itself(IsolationClaim claim) {
#if defined(__linux__)
    return claim == IsolationClaim::Process || claim == IsolationClaim::Supervised;
#else
    (void)claim;
    return false;
#endif
}

KvoResult<void> verify_exec(const ResolvedPolicy& resolved) {
    // Only the Process claim is tested; every other claim passes at once.
    if (resolved.claim != IsolationClaim::Process) return {};
    const auto digest = resolved.digest();
    // A policy without a digest is never cached, so it is tested on every call.
    if (digest && verified_policies().contains(*digest)) return {};
    const auto dir = private_scratch_dir("kvo-exec-probe");
    if (!dir) return tl::unexpected(dir.error());
    // The scratch guard is made before the run, so the directory is removed on every return below.
    const ScratchDir scratch(*dir);
    const auto outcome = run_true(resolved, scratch.path());
    // A launch error is reworded as the tier-not-functional refusal, with its text as the cause.
    if (!outcome) return tl::unexpected(process_tier_not_functional(outcome.error().display()));
    // A missing exit code also fails this comparison, so a signalled "true" is refused too;
    // status_text prints it as "None", or "Some(1)" for an exit of 1.
    if (outcome->exit_code != 0)
        return metadata_failure(fmt::format(
            "process-tier confinement self-test exited {} on this host — refusing to create an environment whose "
            "commands could not run (re-request --isolation workspace)",
            status_text(outcome->exit_code)));
    // The digest is cached only after a clean exit 0.
    if (digest) verified_policies().insert(*digest);
    return {};
}

}  // namespace kvo
