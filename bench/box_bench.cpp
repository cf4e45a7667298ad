// What the Linux box costs: `python3 -c pass` through the run driver under
// the process claim against the same command under the workspace claim
// (unconfined), alternating, in one run. Prints medians and their ratio,
// what the tool adds around each run that may write the workspace (the
// watch that moves a newly made .git aside: two bounded scans), and what the
// cgroup holding the box to its ceilings costs: the same box without it,
// and making, setting, reading and removing one on its own.
//
// Recorded on the development host (cgroup v1 memory and pids, release
// build, 30 rounds): the cgroup adds 0.5-1 ms per run, of which 0.1 ms is
// making, setting, reading and removing it. It added 9-12 ms while kvo-box
// joined through cgroup.procs, which made the kernel wait for an RCU grace
// period; its keeper now writes 0 to each tasks file instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "kvo/policy/git_dirs.h"
#include "kvo/driver/host_probe.h"
#include "kvo/policy/resolve.h"
#include "kvo/driver/run_driver.h"
#include "kvo/linux/cgroup.h"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kvo;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::filesystem::path work = std::filesystem::current_path();

    auto policy_for = [](IsolationClaim claim) {
        auto policy = resolve(Profile::builtin("bench", claim), probe_host_for(claim), host_tier_probes());
        if (!policy) {
            std::fprintf(stderr, "%s\n", policy.error().display().c_str());
            std::exit(1);
        }
        return *policy;
    };
    const auto confined = policy_for(IsolationClaim::Process);
    const auto bare = policy_for(IsolationClaim::Workspace);
    auto unheld = confined;
    unheld.limits = {};
    const std::vector<std::string> command{"/usr/bin/python3", "-c", "pass"};

    auto time_one = [&](const ResolvedPolicy& policy) {
        auto start = std::chrono::steady_clock::now();
        auto outcome = run_with_env(policy, work, command, {});
        if (!outcome || outcome->exit_code != 0) {
            std::fprintf(stderr, "run failed: %s\n", outcome ? outcome->stderr_bytes.c_str()
                                                             : outcome.error().display().c_str());
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };

    time_one(confined);  // warm caches and the host probe
    time_one(bare);
    std::vector<double> box_ms, bare_ms, unheld_ms;
    for (int i = 0; i < rounds; ++i) {
        box_ms.push_back(time_one(confined));
        bare_ms.push_back(time_one(bare));
        unheld_ms.push_back(time_one(unheld));
    }
    std::vector<double> watch_ms;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        const git_dirs::RepositoryWatch watch(work);
        if (!watch.quarantine_new()) std::exit(1);
        watch_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::vector<double> cgroup_ms;
    const bool held = confined.limits.memory || confined.limits.procs;
    for (int i = 0; held && i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        {
            auto made = cgroup::BoxCgroup::for_policy(confined);
            if (!made || !*made || (*made)->limits_hit().any()) std::exit(1);
        }
        cgroup_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    double b = median(box_ms), u = median(bare_ms);
    std::printf("python3 -c pass, %d rounds\n", rounds);
    std::printf("  unconfined median: %.2f ms\n", u);
    std::printf("  process box median: %.2f ms\n", b);
    std::printf("  difference: %+.2f ms, ratio: %.2f\n", b - u, b / u);
    std::printf("  repository watch median: %.3f ms\n", median(watch_ms));
    if (!held) {
        std::printf("  no cgroup: %s; %s\n", confined.limits.memory_detail.c_str(), confined.limits.procs_detail.c_str());
        return 0;
    }
    std::printf("  process box without its cgroup median: %.2f ms (the cgroup adds %+.2f ms)\n", median(unheld_ms),
                b - median(unheld_ms));
    std::printf("  cgroup made, set, read and removed median: %.3f ms\n", median(cgroup_ms));
}
