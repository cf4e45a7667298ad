// Brokering: each grant is resolved, injected and recorded in order.
#include "kvo/secrets/broker.h"

#include <fmt/format.h>

#include "support/metadata_failure.h"

namespace kvo::secrets_broker {

// Builds a grant's one-line record text. The " ttl=…" part is inserted before fp only when the
// grant has a ttl.
std::string GrantRecord::detail() const {
    return fmt::format("grant={} source={} inject={}{} fp={}", name, source, inject,
                       ttl ? " ttl=" + *ttl : std::string(), fingerprint);
}

namespace {

// Hands the value to the box; returns the inject label for the record.
KvoResult<std::string> inject_value(const SecretGrant& grant, const std::string& value, bool allow_file_inject,
                                    Brokered& out) {
    // A grant without an inject setting is injected through the environment.
    const std::string inject = grant.inject.value_or("env");
    if (inject == "env") {
        out.environment.emplace_back(grant.name, value);
        return inject;
    }
    // Any label other than env or file is refused, so a misspelt label cannot fall back to env.
    if (inject != "file")
        return metadata_failure(fmt::format("secret grant '{}': unknown inject '{}'", grant.name, inject));
    if (!allow_file_inject)
        return metadata_failure(fmt::format(
            "secret grant '{}': inject=file is supported only on the workspace tier in this build (the file needs a "
            "Landlock grant on process / a bind-mount on container) — use inject=env (fail-closed)",
            grant.name));
    // The value goes into a private file. The box receives only that file's path, in the variable
    // NAME_FILE.
    auto file = out.files.write(grant.name, value);
    if (!file) return tl::unexpected(file.error());
    out.environment.emplace_back(grant.name + "_FILE", file->native());
    return inject;
}

}  // namespace

// Grants are handled in order. The first failure returns the error, and the partly built result is
// dropped rather than returned.
KvoResult<Brokered> broker(const std::vector<SecretGrant>& grants, std::span<const BoxWritable> box_writable,
                           bool allow_file_inject, bool allow_command_extractors, std::span<const unsigned char> key) {
    Brokered out;
    for (const auto& grant : grants) {
        auto value = resolve_value(grant, allow_command_extractors, box_writable);
        if (!value) return tl::unexpected(value.error());
        auto inject = inject_value(grant, *value, allow_file_inject, out);
        if (!inject) return tl::unexpected(inject.error());
        // The record keeps a keyed fingerprint of the value, never the value itself.
        out.records.push_back(GrantRecord{grant.name, grant_source(grant), std::move(*inject),
                                          fingerprint(key, *value), grant.ttl});
        // values grows in step with records, one entry per grant and in the same order.
        out.values.push_back(std::move(*value));
    }
    return out;
}

}  // namespace kvo::secrets_broker
