#include "egress/tally.h"

#include <algorithm>

namespace kvo {

namespace {

constexpr std::size_t summary_rows = 64;
// The box chooses the host names it asks for: without a cap, a loop over
// fresh names would grow the host's memory without bound.
constexpr std::size_t tracked_rows = 1024;

// Destinations with a denial first, then the busiest, then by host name.
bool shown_before(const EgressHost& a, const EgressHost& b) {
    if ((a.denied > 0) != (b.denied > 0)) return a.denied > 0;
    const auto a_total = a.allowed + a.denied;
    const auto b_total = b.allowed + b.denied;
    if (a_total != b_total) return a_total > b_total;
    return a.host < b.host;
}

}  // namespace

void EgressTally::record(const std::string& host, std::uint16_t port, bool allowed) {
    const std::lock_guard lock(mutex_);
    (allowed ? total_allowed_ : total_denied_) += 1;
    auto key = std::make_pair(host, port);
    auto row = rows_.find(key);
    if (row == rows_.end()) {
        if (rows_.size() >= tracked_rows) {
            dropped_rows_ = true;
            return;
        }
        row = rows_.emplace(std::move(key), Counts{}).first;
    }
    (allowed ? row->second.allowed : row->second.denied) += 1;
}

EgressSummary EgressTally::summary() const {
    const std::lock_guard lock(mutex_);
    EgressSummary summary;
    for (const auto& [key, counts] : rows_)
        summary.hosts.push_back(EgressHost{key.first, key.second, counts.allowed, counts.denied});
    std::stable_sort(summary.hosts.begin(), summary.hosts.end(), shown_before);
    summary.truncated = dropped_rows_ || summary.hosts.size() > summary_rows;
    if (summary.hosts.size() > summary_rows) summary.hosts.resize(summary_rows);
    summary.total_allowed = total_allowed_;
    summary.total_denied = total_denied_;
    return summary;
}

}  // namespace kvo
