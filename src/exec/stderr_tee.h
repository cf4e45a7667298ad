// While a command owns the terminal, the tool's standard error (which the
// command inherits) is a pipe: a reader thread copies everything to the real
// standard error as it arrives and keeps the most recent bytes, so the
// receipt can attribute what the sandbox refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "kvo/unique_fd.h"

namespace tarn::exec {

inline constexpr std::size_t kTeeKeep = 262144;

class StderrTee {
public:
    // Replaces standard error with the pipe. When any step fails nothing is
    // replaced and `active()` is false: the run goes on without a capture.
    StderrTee();
    StderrTee(const StderrTee&) = delete;
    StderrTee& operator=(const StderrTee&) = delete;
    // Puts standard error back and joins the reader, on every path.
    ~StderrTee();

    bool active() const { return reader_.joinable(); }
    // Puts the original standard error back, stops the reader once the pipe
    // is drained and returns the kept text (invalid UTF-8 replaced; when
    // older text was dropped, without a piece of a `brokered` value at the
    // cut). Empty when the tee is not active or already finished.
    std::string finish(const std::vector<std::string>& brokered = {});

private:
    void read_loop(kvo::UniqueFd pipe);
    void keep_last(std::size_t bytes);

    kvo::UniqueFd original_;
    std::atomic<bool> stop_{false};
    std::string kept_;
    bool cut_ = false;  // older text was dropped from kept_
    std::thread reader_;
};

}  // namespace tarn::exec
