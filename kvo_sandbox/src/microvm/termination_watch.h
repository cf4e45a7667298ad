// While a VM runs, a signal that would end the process must first remove
// the VM, or it keeps running with nobody to stop it. The watch catches the
// given signals (a handler that only writes to a pipe), and a thread of its
// own runs the clean-up for the first one; the owner re-raises it once its
// own clean-up is done.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kvo/unique_fd.h"

namespace kvo::microvm {

class TerminationWatch {
public:
    // Without a pipe or a thread nothing is caught: the signals keep their
    // handling.
    TerminationWatch(const std::vector<int>& signals, std::function<void()> on_signal);
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;
    // Puts the previous handling back and stops the thread.
    ~TerminationWatch();

    std::optional<int> caught() const;

private:
    void watch(std::function<void()> on_signal);
    void restore();

    std::vector<std::pair<int, struct sigaction>> saved_;
    int previous_fd_ = -1;
    UniqueFd read_;
    UniqueFd write_;
    std::atomic<int> caught_{0};
    std::jthread thread_;
};

}  // namespace kvo::microvm
