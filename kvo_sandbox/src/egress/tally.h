// The proxy's count of allowed and denied connections per destination.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "kvo/policy/sandbox_policy.h"

namespace kvo {

class EgressTally {
public:
    void record(const std::string& host, std::uint16_t port, bool allowed);
    EgressSummary summary() const;

private:
    struct Counts {
        std::uint64_t allowed = 0;
        std::uint64_t denied = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::uint16_t>, Counts> rows_;
    std::uint64_t total_allowed_ = 0;
    std::uint64_t total_denied_ = 0;
    bool dropped_rows_ = false;  // destinations past the row cap, counted in the totals only
};

}  // namespace kvo
