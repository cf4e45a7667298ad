// The one edit tarn makes to tarn.toml: setting [run] net. The file is the
// user's own, with their comments and layout, and no TOML writer keeps those,
// so the new value is spliced into the original text at the positions the
// parser reports; every other byte stays as the user wrote it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarn {

// `text` as the inside of a TOML basic string: quotes, backslashes and every
// control character escaped, so an entry holding one cannot leave a file
// that no longer parses.
std::string toml_string(std::string_view text);

class RunNetEdit {
public:
    // Fails with the parser's message, or when `run` is not a table.
    static tl::expected<RunNetEdit, std::string> open(std::string text);

    // [run] net is the word "host".
    bool unrestricted() const { return unrestricted_; }
    // The string entries of [run] net when it is a list; empty otherwise.
    const std::vector<std::string>& hosts() const { return hosts_; }
    // The whole text with [run] net set to the list `hosts`.
    std::string with_hosts(const std::vector<std::string>& hosts) const;

    // The bytes [begin, end) of the text give way to before, the list, after.
    struct Splice {
        size_t begin = 0;
        size_t end = 0;
        std::string before{};
        std::string after{};
    };

private:
    RunNetEdit(std::string text, Splice splice) : text_(std::move(text)), splice_(std::move(splice)) {}

    std::string text_;
    Splice splice_;
    bool unrestricted_ = false;
    std::vector<std::string> hosts_{};
};

}  // namespace tarn
