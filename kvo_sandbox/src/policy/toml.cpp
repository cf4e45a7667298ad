// The resolved policy's canonical text and its digest.
#include <array>

#include <fmt/format.h>

#include "kvo/policy/sandbox_policy.h"
#include "kvo/sha256.h"
#include "kvo/policy/toml_writer.h"

namespace kvo {

namespace {

namespace tw = toml_writer;

// Copies the view into an owned string, because a text value keeps its string past the caller's
// buffer.
tw::Value text(std::string_view s) { return tw::Value::text(std::string(s)); }

// Renders each item in vector order. An empty vector still produces an empty array; choosing to
// leave a key out is up to the caller.
template <class T, class Render>
tw::Value array_of(const std::vector<T>& items, Render render) {
    tw::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(render(item));
    return tw::Value::array(std::move(out));
}

// Used for the lists the profile always writes, so an empty list shows up as [] rather than
// disappearing.
tw::Value texts(const std::vector<std::string>& items) { return array_of(items, text); }

// The name is always written; source, inject and ttl appear only when set, in this fixed order, so
// an unset value leaves no key at all instead of an empty string.
tw::Value secret_grant(const SecretGrant& g) {
    tw::Table t{{"name", text(g.name)}};
    if (g.source) t.emplace_back("source", text(*g.source));
    if (g.inject) t.emplace_back("inject", text(*g.inject));
    if (g.ttl) t.emplace_back("ttl", text(*g.ttl));
    return tw::Value::table(std::move(t));
}

tw::Value auth_grant(const AuthGrant& g) {
    return tw::Value::table({{"host", text(g.host)},
                             {"credential_env", text(g.credential_env)},
                             {"base_url_var", text(g.base_url_var)},
                             {"token_var", text(g.token_var)}});
}

tw::Value private_path(const PrivatePath& p) {
    return tw::Value::table(
        {{"path", text(p.path)}, {"kind", text(p.kind)}, {"persist", tw::Value::boolean(p.persist)}});
}

// Adds the profile's fields in declaration order, leaving out what the text
// form omits: empty optional lists, false flags and absent values.
class ProfileTable {
public:
    // The table keeps insertion order, so the order of calls below becomes the key order of the
    // text.
    void always(std::string key, tw::Value v) { table_.emplace_back(std::move(key), std::move(v)); }
    template <class T, class Render>
    void unless_empty(std::string key, const std::vector<T>& items, Render render) {
        if (!items.empty()) always(std::move(key), array_of(items, render));
    }
    void if_true(std::string key, bool flag) {
        if (flag) always(std::move(key), tw::Value::boolean(true));
    }
    void if_present(std::string key, const std::optional<std::uint64_t>& n) {
        if (n) always(std::move(key), tw::Value::integer(*n));
    }
    void if_present(std::string key, const std::optional<std::string>& s) {
        if (s) always(std::move(key), text(*s));
    }
    // Moves the table out, so call it once, after every field has been added.
    tw::Table take() { return std::move(table_); }

private:
    tw::Table table_;
};

// This call order fixes the canonical text and therefore the digest. Reordering, adding or
// renaming a key changes the digest of every policy.
tw::Table profile_table(const Profile& p) {
    ProfileTable t;
    t.always("name", text(p.name));
    t.always("isolation", text(to_text(p.isolation)));
    t.always("fs_read", texts(p.fs_read));
    t.always("fs_write", texts(p.fs_write));
    t.always("fs_deny", texts(p.fs_deny));
    t.always("net_mode", text(to_text(p.net_mode)));
    t.always("net_egress", texts(p.net_egress));
    t.always("secrets", texts(p.secrets));
    t.unless_empty("secret_grants", p.secret_grants, secret_grant);
    t.unless_empty("auth", p.auth, auth_grant);
    t.if_present("mem_bytes", p.mem_bytes);
    t.if_present("max_procs", p.max_procs);
    // Unlike the other limits, wall_secs is not optional, so it is always written, even when it is
    // zero.
    t.always("wall_secs", tw::Value::integer(p.wall_secs));
    t.if_present("fsize_bytes", p.fsize_bytes);
    t.if_present("cpu_secs", p.cpu_secs);
    t.always("tools", texts(p.tools));
    t.if_present("image", p.image);
    t.always("env_pass", texts(p.env_pass));
    t.unless_empty("private_paths", p.private_paths, private_path);
    t.if_true("allow_command_extractors", p.allow_command_extractors);
    t.if_present("shell_rcfile", p.shell_rcfile);
    t.unless_empty("persona", p.persona, text);
    t.if_true("unix_sockets", p.unix_sockets);
    t.if_true("mach_iokit", p.mach_iokit);
    t.unless_empty("loopback_ports", p.loopback_ports, tw::Value::integer);
    // Written only when an engine is set; no key at all stands for "unset".
    if (p.engine) t.always("engine", text(to_text(*p.engine)));
    t.unless_empty("browser_deny", p.browser_deny, text);
    return t.take();
}

}  // namespace

// claim is the only plain key and must come before the two tables, since write refuses a plain key
// that follows a table.
KvoResult<std::string> ResolvedPolicy::to_toml() const {
    const tw::Table document{
        {"claim", text(to_text(claim))},
        {"profile", tw::Value::table(profile_table(profile))},
        {"audit", tw::Value::table({{"capture", text(to_text(audit.capture))}})},
    };
    // Writer errors, such as text that is not valid UTF-8 or an integer above the signed 64-bit
    // range, surface here as metadata errors.
    return tw::write(document).map_error(
        [](const std::string& e) { return KvoError::metadata("policy serialization failed: " + e); });
}

KvoResult<std::string> ResolvedPolicy::digest() const {
    // The digest is the SHA-256 hex of exactly the canonical text. A serialization failure is
    // passed on instead of being hashed.
    return to_toml().map(sha256_hex);
}

}  // namespace kvo
