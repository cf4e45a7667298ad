// .pth files as Python's site module reads them at every start: a line that
// begins with "import" and a space or tab is executed, a comment or blank
// line is skipped, any other line is a directory added to sys.path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::install {

struct PthLines {
    std::vector<std::string> code;   // executed lines
    std::vector<std::string> paths;  // directories, as written
};

// `text` split the way site does it (every line break str.splitlines knows,
// after a byte-order mark), so no line can hide behind a break tarn misses.
PthLines read_pth(std::string_view text);

// A .pth whose only line is the known one-liner of the tool that writes it.
struct KnownPth {
    enum class Owner { None, Setuptools, Any };
    std::string module;  // the file the line imports, relative to site-packages
    std::string reason;
    Owner owner = Owner::None;  // which distribution must own it and its module
};
std::optional<KnownPth> known_pth(std::string_view file_name, const PthLines& lines);

}  // namespace tarn::install
