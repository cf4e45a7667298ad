// Strict reading of tarn.toml into Config. A key tarn does not know is an
// error at every level: a misspelt grant silently ignored would leave the
// user believing a restriction or permission is in force when it is not.
// Text from the file is sanitised where a message quotes it: a key may hold
// a line break or an escape sequence.
#include <initializer_list>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config.h"
#include "base/toml_parse.h"
#include "base/util.h"

namespace tarn {

namespace {

// Formats the start of a node's source region as a message suffix. toml++ numbers lines from 1, so
// a line of 0 means the node carries no position and the message gets no suffix.
std::string position(const toml::source_region& where) {
    if (where.begin.line == 0) return {};
    return fmt::format(" (line {}, column {})", where.begin.line, where.begin.column);
}

// Names a TOML node type with its article, for messages such as "invalid type: a string, expected
// an integer"; node_type::none falls through to "nothing".
const char* type_name(toml::node_type type) {
    switch (type) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

// Accepted spellings, each paired with the value it selects. The order is kept: the first matching
// spelling wins, and an error message lists the spellings in this order.
template <class E>
using Words = std::initializer_list<std::pair<std::string_view, E>>;

// Reads one table. Only the first failure of the whole document is kept, so
// the readers can go on returning defaults without checking at every step.
class Reader {
public:
    // The Reader holds references to the table and the error slot, so both must outlive it.
    // Sub-table Readers made by table() point at the same slot, which is how a failure anywhere in
    // the document reaches Config::parse.
    Reader(const toml::table& table, std::string name, std::optional<std::string>& error)
        : table_(table), name_(std::move(name)), error_(error) {}

    // Each unknown key calls fail, but only the first call of the whole parse is kept, so one
    // message names one key. For key `exec` in [run.fs] with known {read, write} it reads "unknown
    // field `exec` in [run.fs], expected one of `read`, `write`"; at the top level the bracket
    // part is left out.
    void only(std::initializer_list<std::string_view> known) {
        for (const auto& [key, node] : table_) {
            bool listed = false;
            for (auto k : known) listed = listed || key.str() == k;
            if (listed) continue;
            std::string expected;
            for (auto k : known) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k);
            fail(key.source(), fmt::format("unknown field `{}`{}, expected one of {}", util::sanitize(key.str()),
                                           name_.empty() ? "" : " in [" + name_ + "]", expected));
        }
    }

    // A missing key leaves `out` as it was, and so does a key of another type, which also records
    // an error.
    void text(std::string_view key, std::optional<std::string>& out) {
        if (const auto* node = typed(key, toml::node_type::string)) out = **node->as_string();
    }

    void flag(std::string_view key, bool& out) {
        if (const auto* node = typed(key, toml::node_type::boolean)) out = **node->as_boolean();
    }

    // TOML integers are signed 64-bit, so a negative value is refused before the cast: procs = -1
    // under install.resources gives "[install.resources] procs: invalid value: integer `-1`,
    // expected a non-negative integer".
    void count(std::string_view key, std::optional<std::uint64_t>& out) {
        const auto* node = typed(key, toml::node_type::integer);
        if (node == nullptr) return;
        std::int64_t n = **node->as_integer();
        if (n < 0)
            return fail(node->source(),
                        fmt::format("{}: invalid value: integer `{}`, expected a non-negative integer", label(key), n));
        out = static_cast<std::uint64_t>(n);
    }

    // Appends to `out` rather than replacing it. A non-string item stops the loop with an error;
    // items before it stay in `out`, but Config::parse then returns the error, so the partial list
    // is not used.
    void texts(std::string_view key, std::vector<std::string>& out) {
        const auto* node = typed(key, toml::node_type::array);
        if (node == nullptr) return;
        for (const auto& item : *node->as_array()) {
            if (!item.is_string())
                return fail(item.source(), fmt::format("{}: invalid type: {}, expected a string", label(key),
                                                       type_name(item.type())));
            out.push_back(**item.as_string());
        }
    }

    // Matches exactly, so case counts: net = "Host" fails where "host" succeeds. `expected` grows
    // while scanning and is only used once nothing matched, when it holds every spelling, e.g.
    // "`registries` or `host`".
    template <class E>
    void word(std::string_view key, E& out, Words<E> words) {
        const auto* node = typed(key, toml::node_type::string);
        if (node == nullptr) return;
        const std::string& given = **node->as_string();
        std::string expected;
        for (const auto& [text, value] : words) {
            if (given == text) {
                out = value;
                return;
            }
            expected += fmt::format("{}`{}`", expected.empty() ? "" : " or ", text);
        }
        fail(node->source(),
             fmt::format("{}: unknown variant `{}`, expected {}", label(key), util::sanitize(given), expected));
    }

    // A word, or a list of host patterns.
    void net_spec(std::string_view key, NetSpec& out) {
        // Looks the key up directly rather than through typed(), because two node types are valid
        // here and any other must get the NetSpec message, not a single expected type.
        const auto* node = table_.get(key);
        if (node == nullptr) return;
        // Only "deny" and "host" are accepted as words; any other string records the NetSpec error
        // and leaves `out` untouched.
        if (const auto* word = node->as_string()) {
            if (**word == "deny") out.value = NetWord::Deny;
            else if (**word == "host") out.value = NetWord::Host;
            else no_variant(*node, key);
            return;
        }
        const auto* list = node->as_array();
        if (list == nullptr) return no_variant(*node, key);
        // Hosts are gathered locally and moved into `out` only when every item is a string, so a
        // bad item leaves `out` intact. An empty array is accepted and becomes an empty host list.
        std::vector<std::string> hosts;
        for (const auto& item : *list) {
            if (!item.is_string()) return no_variant(*node, key);
            hosts.push_back(**item.as_string());
        }
        out.value = std::move(hosts);
    }

    // The named sub-table, when present and a table.
    std::optional<Reader> table(std::string_view key, std::string name) {
        // A missing key gives nullopt silently; a key that is not a table gives nullopt after
        // recording an error. The child shares this Reader's error slot, and `name` is what its
        // messages show in brackets.
        const auto* node = typed(key, toml::node_type::table);
        if (node == nullptr) return std::nullopt;
        return Reader(*node->as_table(), std::move(name), error_);
    }

    // raw() lets read_secrets walk keys that are not known in advance.
    const toml::table& raw() const { return table_; }
    std::optional<std::string>& error() { return error_; }

private:
    // Keys of the top-level Reader, whose name is empty, appear bare; others appear as, e.g.,
    // "[install] net".
    std::string label(std::string_view key) const {
        return name_.empty() ? std::string(key) : fmt::format("[{}] {}", name_, key);
    }

    // Absence is not an error, because each field is optional and keeps its default. A mismatch
    // such as procs = 1.5 records "invalid type: a float, expected an integer" and returns
    // nullptr, so callers simply return.
    const toml::node* typed(std::string_view key, toml::node_type type) {
        const auto* node = table_.get(key);
        if (node == nullptr) return nullptr;
        if (node->type() == type) return node;
        fail(node->source(), fmt::format("{}: invalid type: {}, expected {}", label(key), type_name(node->type()),
                                         type_name(type)));
        return nullptr;
    }

    void no_variant(const toml::node& node, std::string_view key) {
        fail(node.source(), fmt::format("{}: data did not match any variant of untagged enum NetSpec", label(key)));
    }

    // The first failure wins; later ones are dropped, so the message points at the earliest
    // problem reached in reading order.
    void fail(const toml::source_region& where, std::string message) {
        if (!error_) error_ = message + position(where);
    }

    const toml::table& table_;
    std::string name_;
    std::optional<std::string>& error_;
};

// Serves both [install.resources] and [run.resources]. Sizes and durations stay as text here and
// are parsed by Limits::of and check_resources; only procs is an integer in the file.
ResourceSection read_resources(Reader& r) {
    r.only({"mem", "wall", "procs", "fsize", "cpu"});
    ResourceSection s;
    r.text("mem", s.mem);
    r.text("wall", s.wall);
    r.count("procs", s.procs);
    r.text("fsize", s.fsize);
    r.text("cpu", s.cpu);
    return s;
}

EnvSection read_env(Reader& r) {
    r.only({"python", "isolation", "image", "uv", "allow-command-secrets"});
    EnvSection s;
    r.text("python", s.python);
    r.text("isolation", s.isolation);
    r.text("image", s.image);
    r.text("uv", s.uv);
    r.flag("allow-command-secrets", s.allow_command_secrets);
    return s;
}

InstallSection read_install(Reader& r) {
    r.only({"extra-indexes", "net", "cache", "read", "project-writable", "resources"});
    InstallSection s;
    r.texts("extra-indexes", s.extra_indexes);
    // install net accepts only "registries" and "host"; a missing key keeps the InstallSection
    // default.
    r.word<InstallNet>("net", s.net, {{"registries", InstallNet::Registries}, {"host", InstallNet::Host}});
    r.word<CacheScope>("cache", s.cache, {{"project", CacheScope::Project}, {"shared", CacheScope::Shared}});
    r.texts("read", s.read);
    r.flag("project-writable", s.project_writable);
    // The sub-table is named install.resources, so its messages read "[install.resources] mem".
    if (auto res = r.table("resources", "install.resources")) s.resources = read_resources(*res);
    return s;
}

RunSection read_run(Reader& r) {
    r.only({"net", "fs", "env", "resources"});
    RunSection s;
    // net may be a word or a host list, so it goes through net_spec rather than word.
    r.net_spec("net", s.net);
    // fs and env are read inline, each with its own only() check, so an unknown key inside them is
    // refused like anywhere else.
    if (auto fs = r.table("fs", "run.fs")) {
        fs->only({"read", "write"});
        fs->texts("read", s.fs.read);
        fs->texts("write", s.fs.write);
    }
    if (auto env = r.table("env", "run.env")) {
        env->only({"pass"});
        env->texts("pass", s.env.pass);
    }
    if (auto res = r.table("resources", "run.resources")) s.resources = read_resources(*res);
    return s;
}

// Every key under [secrets] is a secret name, so there is no only() check at this level; each
// entry must itself be a table.
std::map<std::string, SecretSection> read_secrets(Reader& r) {
    std::map<std::string, SecretSection> secrets;
    for (const auto& [key, node] : r.raw()) {
        std::string name(key.str());
        // The name is sanitised for the bracket label because it comes from the file and may hold
        // a line break; the map key keeps it as written. A non-table entry records an error
        // through table() and is skipped.
        auto entry = r.table(name, "secrets." + util::sanitize(name));
        if (!entry) continue;
        entry->only({"source", "inject", "ttl", "phases"});
        SecretSection s;
        entry->text("source", s.source);
        entry->text("inject", s.inject);
        entry->text("ttl", s.ttl);
        entry->texts("phases", s.phases);
        secrets.emplace(std::move(name), std::move(s));
    }
    return secrets;
}

}  // namespace

// A TOML syntax error is returned as parse_toml gives it. After that, every section is read even
// once an error is recorded, and the partly filled Config is discarded in favour of the first
// message.
tl::expected<Config, std::string> Config::parse(std::string_view text) {
    auto doc = parse_toml(text);
    if (!doc) return tl::unexpected(std::move(doc.error()));
    std::optional<std::string> error;
    Reader top(*doc, "", error);
    // Unknown top-level keys are checked before any section is read, so such a key wins over
    // errors inside sections.
    top.only({"env", "install", "run", "secrets"});
    Config config;
    if (auto env = top.table("env", "env")) config.env = read_env(*env);
    if (auto install = top.table("install", "install")) config.install = read_install(*install);
    if (auto run = top.table("run", "run")) config.run = read_run(*run);
    if (auto secrets = top.table("secrets", "secrets")) config.secrets = read_secrets(*secrets);
    if (error) return tl::unexpected(std::move(*error));
    return config;
}

}  // namespace tarn
