// The secrets broker: resolves each declared secret on the host and hands it
// to the box, as a variable or as a private file. A value is identified
// anywhere else only by a keyed fingerprint, and every failure refuses the
// run; messages name the grant and its source, never the value.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/error.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo::secrets_broker {

// Bounds of a command extractor: its output and its wall-clock time.
inline constexpr std::size_t kCommandOutputCap = 1048576;
inline constexpr std::chrono::seconds kCommandTimeLimit{10};

// The largest file a "file:" source may name.
inline constexpr std::size_t kFileSourceCap = 1048576;

// A directory some box may write, and how the user knows it. A "file:"
// source inside one is refused: code in that box could replace the file,
// with a link to another of the user's files say, before the next run.
struct BoxWritable {
    std::filesystem::path root;
    std::string label;  // e.g. "the project directory, which the run phase writes"
};

// The fingerprint key's file in the directory given to fingerprint_key, and
// its exact size.
inline constexpr std::string_view kKeyFileName = "secrets-fp.key";
inline constexpr std::size_t kKeySize = 32;

// The audit record of one grant: the value appears only as its fingerprint.
struct GrantRecord {
    std::string name;
    std::string source;  // the grant's source, or the default one
    std::string inject;  // "env" or "file"
    std::string fingerprint;
    std::optional<std::string> ttl;  // recorded, not enforced

    // "grant={name} source={source} inject={inject}[ ttl={ttl}] fp={fingerprint}"
    std::string detail() const;
};

// The secret files of one run, in a private directory of their own. Dropping
// it deletes each file and then the directory, ignoring errors.
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(TempFiles&& other) noexcept;
    TempFiles& operator=(TempFiles&& other) noexcept;
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    ~TempFiles();

    // Writes the value to a new 0600 file named after the grant, creating
    // the private 0700 directory on first use; returns the file's path.
    KvoResult<std::filesystem::path> write(std::string_view name, std::string_view value);

    const std::vector<std::filesystem::path>& paths() const { return files_; }

private:
    void remove_all() noexcept;

    std::optional<std::filesystem::path> dir_;
    std::vector<std::filesystem::path> files_;
};

// What the broker hands to one run; it lives until the run is recorded.
struct Brokered {
    EnvPairs environment;             // variables for the box, in grant order
    std::vector<std::string> values;  // every resolved value, for redaction
    std::vector<GrantRecord> records;
    TempFiles files;
};

// Resolves and injects every grant in order; the first failure ends the
// call, and the files written up to then are deleted.
KvoResult<Brokered> broker(const std::vector<SecretGrant>& grants, std::span<const BoxWritable> box_writable,
                           bool allow_file_inject, bool allow_command_extractors, std::span<const unsigned char> key);

// The grant's source, or "env:KVO_SECRET_{name}" when it names none.
std::string grant_source(const SecretGrant& grant);

// The grant's value read from its source ("env:", "file:" or "command:").
// A file source is taken relative to the working directory; it must lie
// outside every `box_writable` root and be a regular file of at most
// kFileSourceCap bytes, opened without following a link at its last
// component and without blocking on a FIFO.
KvoResult<std::string> resolve_value(const SecretGrant& grant, bool allow_command_extractors,
                                     std::span<const BoxWritable> box_writable);

// Runs `sh -c command` on the host and returns its standard output, within
// kCommandOutputCap bytes and kCommandTimeLimit; at the limit its whole
// process group is killed. `name` is the grant, for messages.
KvoResult<std::string> run_command_bounded(std::string_view name, std::string_view command);

// "fp:" and the first 12 hex digits of HMAC-SHA256(key, value).
std::string fingerprint(std::span<const unsigned char> key, std::string_view value);

// The installation's fingerprint key from `dir`/secrets-fp.key, created with
// kKeySize bytes of OS entropy when missing. A key file that is a symbolic
// link, not a regular file or not exactly kKeySize bytes is refused.
KvoResult<std::vector<unsigned char>> fingerprint_key(const std::filesystem::path& dir);

}  // namespace kvo::secrets_broker
