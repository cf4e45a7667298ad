// The context every command handler receives, built from the global options.
#pragma once

#include <filesystem>
#include <optional>

namespace tarn {

struct Ctx {
    std::optional<std::filesystem::path> project;  // --project, as typed
    bool json = false;
};

}  // namespace tarn
