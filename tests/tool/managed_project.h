// A project whose managed environment exists: state, cache and home under
// /var/tmp, a pyproject.toml, and a state-dir venv whose python is the
// host's interpreter (a symbolic link, as uv makes it).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "project/project.h"
#include "state_env.h"
#include "tmpdir.h"

namespace tarn::test {

class ManagedProject {
public:
    explicit ManagedProject(const std::string& name = "proj") {
        root_ = std::filesystem::canonical(dir_.path()) / name;
        std::filesystem::create_directories(root_);
        std::ofstream(root_ / "pyproject.toml") << "[project]\nname = \"proj\"\nversion = \"0.1\"\n";
        auto bin = open().venv_dir() / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin.parent_path() / "pyvenv.cfg") << "home = /usr/bin\n";
        std::filesystem::create_symlink("/usr/bin/python3", bin / "python");
    }

    // The project as the tool opens it, state directories created.
    Project open() const {
        auto project = Project::at(root_);
        if (!project || !project->ensure_dirs()) std::abort();
        return *project;
    }
    const std::filesystem::path& root() const { return root_; }
    void write_config(const std::string& text) const { std::ofstream(root_ / "tarn.toml") << text; }

    StateEnv state;

private:
    TmpDir dir_{"/var/tmp"};
    std::filesystem::path root_;
};

}  // namespace tarn::test
