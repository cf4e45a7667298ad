// A version manager's shim named uv. It re-enters its manager (pyenv, asdf,
// mise, ...) to pick a uv, and the manager's files and state lie outside
// what the install boundary lets uv read, so every install would fail inside
// the box. tarn says so before anything runs.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tarn::uv {

// Refuses `named` (a candidate as found) resolving to `found` (its canonical
// path) when it is a shim: it lies in a directory called "shims", or it
// leads through links to a program whose name does not begin with "uv" (a
// multi-call binary that dispatches on the name it is called by, and which
// tarn, running the canonical path, would call by its own).
Status refuse_shim(const std::filesystem::path& named, const std::filesystem::path& found);

}  // namespace tarn::uv
