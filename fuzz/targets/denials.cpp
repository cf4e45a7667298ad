// What a confined command printed, read back for what the sandbox refused
// it: the command controls every byte.
#include <algorithm>

#include "exec/receipt.h"
#include "targets.h"

namespace tarn::fuzz {

int denials(const std::uint8_t* data, std::size_t size) {
    // Built once and shared by every input; the state path is fixed, so only the text handed to
    // analyze varies between runs.
    static const receipt::Receipts receipts("/home/dev/.local/state/tarn/projects/0123abcd");
    const auto found = receipts.analyze(as_text(data, size)).kept;
    require(found.size() <= receipt::kMaxDenials, "a run keeps a bounded number of denials");
    for (auto it = found.begin(); it != found.end(); ++it) {
        // Each denial is compared with every one before it, so a repeated kind and target anywhere
        // in the list fails; the check is quadratic, but kMaxDenials bounds it.
        require(std::none_of(found.begin(), it,
                             [&](const receipt::Denial& d) { return d.kind == it->kind && d.target == it->target; }),
                "a denial is listed once");
        if (it->kind == receipt::DenialKind::Filesystem)
            require(it->target.starts_with('/'), "a filesystem denial names an absolute path");
    }
    const auto named = [](const receipt::Denial& d) {
        return d.kind == receipt::DenialKind::Network && d.target != receipt::kUnnamedHost;
    };
    const auto unnamed = [](const receipt::Denial& d) {
        return d.kind == receipt::DenialKind::Network && d.target == receipt::kUnnamedHost;
    };
    // A network denial either names a host or carries kUnnamedHost; a list holding both fails,
    // while either alone passes.
    require(!(std::any_of(found.begin(), found.end(), named) && std::any_of(found.begin(), found.end(), unnamed)),
            "an unnamed connection is not listed beside a named one");
    return 0;
}

}  // namespace tarn::fuzz
