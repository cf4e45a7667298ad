// The tool's binary as a user runs it, and a project to run it in whose uv
// is a stand-in that leaves a mark whenever it is run.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "project/project.h"
#include "state_env.h"
#include "tmpdir.h"

namespace tarn::test {

struct Outcome {
    int status;
    std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
}

// A file beside the test program: the build tree puts the tool and the
// test programs in one directory, and a test run as another user copies
// them (and its fixtures) into one.
inline std::string beside_tests(const std::string& name) {
    return (std::filesystem::canonical("/proc/self/exe").parent_path() / name).string();
}

inline std::string tarn_binary() { return beside_tests("tarn"); }

// `tarn {args}` run from `cwd` by the shell.
inline Outcome run_tarn(const std::string& args, const std::filesystem::path& cwd) {
    TmpDir io("/var/tmp");
    auto cmd = "cd '" + cwd.string() + "' && " + tarn_binary() + " " + args + " >" + (io.path() / "out").string() +
               " 2>" + (io.path() / "err").string();
    int raw = std::system(cmd.c_str());
    return {WEXITSTATUS(raw), slurp(io.path() / "out"), slurp(io.path() / "err")};
}

// A script answering `--version` as "uv 0.0.0 (stand-in)"; each run touches
// "{path}.ran".
inline void write_standin_uv(const std::filesystem::path& path) {
    write_file(path, "#!/bin/sh\ntouch \"$0.ran\"\necho 'uv 0.0.0 (stand-in)'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
}

// A fresh project under /var/tmp with fresh state locations; TARN_UV names
// the stand-in uv.
class StandinProject {
public:
    StandinProject() {
        write_file(root_ / "pyproject.toml", "[project]\nname = \"proj\"\n");
        write_standin_uv(uv_);
        state.env.set("TARN_UV", uv_.string());
    }
    Project open() const { return *Project::at(root_); }
    const std::filesystem::path& base() const { return base_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& uv() const { return uv_; }

    StateEnv state;

private:
    TmpDir dir_{"/var/tmp"};
    std::filesystem::path base_ = std::filesystem::canonical(dir_.path());
    std::filesystem::path root_ = base_ / "proj";
    std::filesystem::path uv_ = base_ / "bin" / "uv";
};

}  // namespace tarn::test
