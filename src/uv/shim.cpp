/*
 * Lets a uv candidate through only when neither path sits directly in a directory named "shims"
 * and the canonical name begins with "uv"; otherwise it refuses with a reason and a remedy.
 */
#include "uv/shim.h"

#include <fmt/format.h>

#include "kvo/error.h"

namespace tarn::uv {

namespace {

// Only the immediate parent counts: /x/shims/uv matches, /x/shims/bin/uv does not.
bool in_shims_dir(const std::filesystem::path& path) { return path.parent_path().filename() == "shims"; }

}  // namespace

Status refuse_shim(const std::filesystem::path& named, const std::filesystem::path& found) {
    if (!in_shims_dir(named) && !in_shims_dir(found) && found.filename().string().starts_with("uv")) return {};
    return fail(TarnError::refused(
        fmt::format("the uv tarn found, {}, is a version manager's shim, not uv itself", kvo::display_path(named)),
        "A shim starts its version manager to choose a uv, and the manager cannot run inside the install "
        "boundary, so every install would fail inside the box.",
        "link the real uv into ~/.local/bin and put that directory first on PATH, or set TARN_UV to it "
        "(python3 -c 'import uv; print(uv.find_uv_bin())' prints the uv that pip installed)"));
}

}  // namespace tarn::uv
