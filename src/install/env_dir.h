// A directory of the environment, read from the host. The install box wrote
// everything below the environment, so every name in it is the attacker's:
// each directory is opened one component at a time without following a
// link (a link planted for lib/ must not send tarn elsewhere on the disk),
// a file is read only when it is a regular file, and listing and reading are
// bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/unique_fd.h"

namespace tarn::install {

// Bytes left for all the reads of one look at the environment.
struct ReadBudget {
    std::uint64_t bytes_left = 0;
};

class EnvDir {
public:
    enum class Type { File, Dir, Other };
    struct Entry {
        std::string name;
        Type type = Type::Other;
    };
    struct Listing {
        std::vector<Entry> entries;
        bool complete = true;  // false when there were more than the limit
    };

    // The environment itself; none when it is missing or a link.
    static std::optional<EnvDir> open(const std::filesystem::path& path);
    // A directory below, by a relative path of plain names; never through a link, never "..".
    std::optional<EnvDir> sub(const std::filesystem::path& relative) const;
    // At most `limit` entries, "." and ".." left out.
    Listing list(std::size_t limit) const;
    // The bytes of the regular file `name` directly inside, when they fit the budget.
    std::optional<std::string> read(std::string_view name, ReadBudget& budget) const;

private:
    EnvDir(kvo::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    kvo::UniqueFd fd_;
    std::filesystem::path path_;
};

}  // namespace tarn::install
