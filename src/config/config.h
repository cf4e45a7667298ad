// tarn.toml: the project's policy. The file lives inside the project, where
// confined code can rewrite it, so it is read through the guarded reader,
// parsed strictly (an unknown key is an error, never ignored) and validated
// before anything uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tarn {

struct EnvSection {
    std::optional<std::string> python;
    std::optional<std::string> isolation;  // absent means "auto"
    std::optional<std::string> image;
    std::optional<std::string> uv;
    bool allow_command_secrets = false;
};

struct ResourceSection {
    std::optional<std::string> mem;
    std::optional<std::string> wall;
    std::optional<std::uint64_t> procs;
    std::optional<std::string> fsize;
    std::optional<std::string> cpu;
};

enum class InstallNet { Registries, Host };
enum class CacheScope { Project, Shared };

struct InstallSection {
    std::vector<std::string> extra_indexes;
    InstallNet net = InstallNet::Registries;
    CacheScope cache = CacheScope::Project;
    std::vector<std::string> read;
    bool project_writable = false;
    ResourceSection resources;
};

enum class NetWord { Deny, Host };

// The run phase's network: a word, or a list of host patterns.
struct NetSpec {
    std::variant<NetWord, std::vector<std::string>> value = NetWord::Deny;

    const std::vector<std::string>* hosts() const { return std::get_if<std::vector<std::string>>(&value); }
    std::string describe() const;
};

struct FsSection {
    std::vector<std::string> read;
    std::vector<std::string> write;
};

struct RunEnvSection {
    std::vector<std::string> pass;
};

struct RunSection {
    NetSpec net;
    FsSection fs;
    RunEnvSection env;
    ResourceSection resources;
};

struct SecretSection {
    std::optional<std::string> source;
    std::optional<std::string> inject;
    std::optional<std::string> ttl;
    std::vector<std::string> phases;
};

struct Config {
    EnvSection env;
    InstallSection install;
    RunSection run;
    std::map<std::string, SecretSection> secrets;  // byte order of name

    // Defaults when the file does not exist; otherwise read, parse, validate.
    static Result<Config> load(const std::filesystem::path& path);
    // Parses TOML text strictly; the failure is a message for the user.
    static tl::expected<Config, std::string> parse(std::string_view text);
    // `path` only names the file in the message.
    Status validate(const std::filesystem::path& path) const;
};

// A failure is the message the user sees.
std::optional<std::string> validate_host_pattern(std::string_view entry);
std::optional<std::string> validate_python_request(std::string_view text);

// The word none, in any letter case: no wall-clock ceiling.
bool is_none_word(std::string_view text);

}  // namespace tarn
