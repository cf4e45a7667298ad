// `tarn init`: a new or adopted uv project, its .venv linked to the managed
// environment, recorded in its state and (unless told not to) built.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cmd/ctx.h"
#include "base/error.h"
#include "install/install.h"
#include "project/venv_link.h"

namespace tarn::install {

struct InitOutput {
    std::string project;
    std::string state;
    std::string venv;
    std::string manifest;  // "created" or "adopted"
    std::optional<std::string> python;
    std::string venv_link;
    std::vector<std::string> warnings;
    std::optional<InstallOutput> sync;  // absent when no sync ran
};

void to_json(nlohmann::ordered_json& j, const InitOutput& o);

Result<InitOutput> init_project(const Ctx& ctx, const InitArgs& args);

// The prose form: the summary and closing line on `out`, warnings and a failed build on `err`.
void render_init(const InitOutput& o, std::ostream& out, std::ostream& err);

// The manifest of a new project in `dir`.
std::string new_manifest(const std::filesystem::path& dir, const std::optional<std::string>& python);
// `Ours`, `Directory`, `OtherLink("target")`, ...
std::string link_name(const VenvLink& link);

}  // namespace tarn::install
