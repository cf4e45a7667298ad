/*
 * Parses .pth files into path lines and import lines, and recognizes the few well-known ones.
 * read_pth drops a BOM, splits at the same breaks as Python's str.splitlines, skips comments and
 * blank lines, and sorts lines starting "import" plus a space or tab into code and the rest into
 * trimmed paths. known_pth accepts a file only with exactly one code line and no paths, and
 * matches that line against uv's virtualenv patch, setuptools' distutils switch or an editable
 * finder, giving the module file it runs and its owner.
 */
#include "install/pth.h"

#include <array>

#include "base/trim.h"

namespace tarn::install {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// What str.splitlines breaks at besides \n and \r: \v, \f, the three
// separator controls, NEL, and the line and paragraph separators.
constexpr std::array<std::string_view, 8> kOtherBreaks{"\x0b", "\x0c", "\x1c", "\x1d", "\x1e",
                                                       "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

// The length of the line break at the start of `rest`, or 0.
std::size_t break_at(std::string_view rest) {
    // "\r\n" is tested before a lone '\r' so the pair is one break, not two with an empty line
    // between.
    if (rest.starts_with("\r\n")) return 2;
    if (rest.starts_with('\n') || rest.starts_with('\r')) return 1;
    for (const auto brk : kOtherBreaks)
        if (rest.starts_with(brk)) return brk.size();
    return 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (const auto brk = break_at(text.substr(at))) {
            lines.push_back(text.substr(start, at - start));
            at += brk;
            start = at;
        } else {
            ++at;
        }
    }
    // A last line without a break is kept; text ending in a break adds no empty line, so "a\nb\n"
    // gives two lines.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

constexpr std::string_view kDistutilsStart =
    "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, '";
constexpr std::string_view kDistutilsEnd = "') == 'local'; enabled and __import__('_distutils_hack').add_shim()";

// setuptools' line, with its default of either era and with or without the final ";".
bool is_distutils_switch(std::string_view line) {
    // At most one trailing ';' is removed, so the line matches with or without it.
    if (line.ends_with(';')) line.remove_suffix(1);
    if (!line.starts_with(kDistutilsStart) || !line.ends_with(kDistutilsEnd)) return false;
    line.remove_prefix(kDistutilsStart.size());
    const auto middle = line.substr(0, line.size() - kDistutilsEnd.size());
    // Between the fixed parts only "local" or "stdlib" is accepted.
    return middle == "local" || middle == "stdlib";
}

bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// setuptools' editable finder: "import M; M.install()" for its own module M.
std::optional<std::string> editable_finder(std::string_view line) {
    constexpr std::string_view kImport = "import ";
    // The first "; " splits module from call: "import __editable___x_finder;
    // __editable___x_finder.install()" gives module "__editable___x_finder".
    const auto semi = line.find("; ");
    if (!line.starts_with(kImport) || semi == std::string_view::npos) return std::nullopt;
    const auto module = line.substr(kImport.size(), semi - kImport.size());
    // is_identifier rejects dots and other characters, so the module names one top-level .py file.
    if (!module.starts_with("__editable___") || !module.ends_with("_finder") || !is_identifier(module))
        return std::nullopt;
    if (line.substr(semi + 2) != std::string(module) + ".install()") return std::nullopt;
    return std::string(module);
}

}  // namespace

PthLines read_pth(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    PthLines out;
    for (const auto line : split_lines(text)) {
        // The '#' test uses the untrimmed line, so an indented "# x" becomes a path.
        if (line.starts_with('#') || trim(line).empty()) continue;
        if (line.starts_with("import ") || line.starts_with("import\t")) out.code.emplace_back(line);
        else out.paths.emplace_back(trim(line));
    }
    return out;
}

std::optional<KnownPth> known_pth(std::string_view file_name, const PthLines& lines) {
    // Any path line, or a count of code lines other than one, means the file is not a known one.
    if (!lines.paths.empty() || lines.code.size() != 1) return std::nullopt;
    const std::string_view line = trim(lines.code.front());
    if (file_name == "_virtualenv.pth" && line == "import _virtualenv")
        return KnownPth{"_virtualenv.py", "uv's own patch for virtual environments", KnownPth::Owner::None};
    if (file_name == "distutils-precedence.pth" && is_distutils_switch(line))
        return KnownPth{"_distutils_hack/__init__.py", "setuptools' switch to its bundled distutils",
                        KnownPth::Owner::Setuptools};
    if (file_name.starts_with("__editable__.") && file_name.ends_with(".pth"))
        if (auto module = editable_finder(line))
            return KnownPth{*module + ".py", "the import finder of an editable install", KnownPth::Owner::Any};
    return std::nullopt;
}

}  // namespace tarn::install
