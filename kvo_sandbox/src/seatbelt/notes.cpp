// Notes about state the Seatbelt tier cannot map, printed once per process
// however many launches repeat them.
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kvo/seatbelt/profile.h"

namespace kvo::seatbelt {

namespace {

struct ReportedNotes {
    std::mutex mutex;
    std::set<std::string> notes;
};

ReportedNotes& reported() {
    static ReportedNotes instance;
    return instance;
}

// The notes not reported before, marked as reported now.
std::vector<std::string> claim_new(const std::vector<std::string>& notes) {
    auto& state = reported();
    const std::lock_guard lock(state.mutex);
    std::vector<std::string> fresh;
    for (const auto& note : notes)
        if (state.notes.insert(note).second) fresh.push_back(note);
    return fresh;
}

}  // namespace

void report_unmapped(const std::vector<std::string>& notes) {
    for (const auto& note : claim_new(notes)) fmt::print(stderr, "note: {}\n", note);
}

}  // namespace kvo::seatbelt
