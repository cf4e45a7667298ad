// The context every command handler receives, built from the global options:
// which project to work on, and how to print the result.
#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "project/project.h"
#include "config/trust.h"

namespace tarn {

struct Ctx {
    std::optional<std::filesystem::path> project_dir;  // --project, as typed
    bool json = false;
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;

    // Finds and opens the project and creates its state directories,
    // without consulting the trust baseline; warns about a re-pointed .venv.
    Result<Project> project_unchecked() const;
    // The same, then the trust guard: for every command that executes anything.
    Result<Project> project() const;

    // The result as one pretty JSON document, or through the command's prose
    // renderer, called as render(value, out).
    template <class T, class Render>
    Status emit(const T& value, Render&& render) const {
        if (!json) {
            render(value, *out);
            return {};
        }
        return print_json([&] { return nlohmann::ordered_json(value); });
    }

    // Refuses a policy wider than the baseline; records one within it.
    Result<PolicySnapshot> guard_trust_snapshot(const Project& project) const;
    // Tells the user, on standard error, that guarded commands will refuse.
    void warn_if_untrusted(const Project& project) const;

private:
    Status print_json(const std::function<nlohmann::ordered_json()>& document) const;
    void orientation_notes(const std::filesystem::path& cwd, const Project& project) const;
    // Tells the user, on standard error and in JSON mode too, when .venv
    // links somewhere other than tarn's environment.
    void warn_if_relinked(const Project& project) const;
};

// The refusal of a policy wider than the recorded baseline.
TarnError widened_error(const std::vector<std::string>& widenings);

}  // namespace tarn
