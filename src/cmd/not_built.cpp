// Commands this build does not have yet. They refuse plainly instead of
// pretending to have run; each moves to its own module when it is built.
#include <fmt/format.h>

#include "cmd/handlers.h"

namespace tarn::cmd {

namespace {

tl::unexpected<TarnError> not_built(const char* name) {
    return fail(TarnError::other(fmt::format("`tarn {}` is not available in this build yet; nothing was run.", name)));
}

}  // namespace

Result<int> init(const Ctx&, const InitArgs&) { return not_built("init"); }

}  // namespace tarn::cmd
