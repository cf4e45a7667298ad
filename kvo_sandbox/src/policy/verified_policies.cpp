/*
 * Keeps one process-wide set of policy digests; contains and insert lock the same mutex, so any
 * thread may call either.
 */
#include "kvo/policy/resolve.h"

namespace kvo {

bool VerifiedPolicySet::contains(const std::string& digest) const {
    const std::lock_guard lock(mutex_);
    return digests_.contains(digest);
}

void VerifiedPolicySet::insert(std::string digest) {
    const std::lock_guard lock(mutex_);
    digests_.insert(std::move(digest));
}

VerifiedPolicySet& verified_policies() {
    static VerifiedPolicySet set;
    return set;
}

}  // namespace kvo
