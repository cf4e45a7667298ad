// Fuzz targets: one per kind of text tarn reads from someone else (a cloned
// repository's tarn.toml and pyproject.toml, records in a state directory
// the user may have copied, what code in the box sends to the proxy or
// prints). Each runs the real code path on one input and checks what it can
// of its promises; a broken promise stops the process, so libFuzzer keeps
// the input as a crash and the regression test fails on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tarn::fuzz {

int allow_edit(const std::uint8_t* data, std::size_t size);
int client_hello(const std::uint8_t* data, std::size_t size);
int config(const std::uint8_t* data, std::size_t size);
int denials(const std::uint8_t* data, std::size_t size);
int egress_rules(const std::uint8_t* data, std::size_t size);
int manifest(const std::uint8_t* data, std::size_t size);
int proxy_head(const std::uint8_t* data, std::size_t size);
int receipt(const std::uint8_t* data, std::size_t size);
int redaction(const std::uint8_t* data, std::size_t size);
int resources(const std::uint8_t* data, std::size_t size);
int sanitize(const std::uint8_t* data, std::size_t size);
int state(const std::uint8_t* data, std::size_t size);
int uv_output(const std::uint8_t* data, std::size_t size);

using Target = int (*)(const std::uint8_t* data, std::size_t size);

struct NamedTarget {
    std::string_view name;  // also the name of its corpus and regression folders
    Target run;
};

inline constexpr NamedTarget kTargets[] = {
    {"allow_edit", allow_edit}, {"client_hello", client_hello}, {"config", config},
    {"denials", denials},       {"egress_rules", egress_rules}, {"manifest", manifest},
    {"proxy_head", proxy_head}, {"receipt", receipt},           {"redaction", redaction},
    {"resources", resources},   {"sanitize", sanitize},         {"state", state},
    {"uv_output", uv_output},
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `text` between separators; one when there is none.
inline std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Stops the process, naming the broken promise.
inline void require(bool holds, std::string_view promise) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: broken promise: %.*s\n", static_cast<int>(promise.size()), promise.data());
    std::abort();
}

}  // namespace tarn::fuzz
