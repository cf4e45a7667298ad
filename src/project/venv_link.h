// The project's .venv entry. The environment itself lives in the state
// directory, out of reach of the project's write grant; .venv is only a
// symlink to it so that editors and `source .venv/bin/activate` find it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tarn {

struct VenvLink {
    struct Ours {};       // links to tarn's environment, which exists
    struct Dangling {};   // links to tarn's environment, not built yet
    struct Absent {};     // no .venv entry
    struct Directory {};  // a real entry that is not a symlink
    struct OtherLink {
        std::filesystem::path target;
    };
    struct Foreign {};  // a symlink whose target cannot be read
    std::variant<Ours, Dangling, Absent, Directory, OtherLink, Foreign> kind;

    template <class T>
    bool is() const { return std::holds_alternative<T>(kind); }
    // What the user should know about this state, if anything.
    std::optional<std::string> warning() const;
    // For a link to anything but `venv` (tarn's environment) at `link`:
    // where it points now, and the command that links it back.
    std::optional<std::string> relinked_warning(const std::filesystem::path& link,
                                                const std::filesystem::path& venv) const;
};

}  // namespace tarn
