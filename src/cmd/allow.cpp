// `tarn allow`: adds hosts to [run] net in tarn.toml and records the result
// as the trusted baseline, because the user has just asked for exactly this
// widening.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "config/edit.h"
#include "cli/entry.h"
#include "base/fs.h"
#include "project/state.h"
#include "base/util.h"

namespace tarn::cmd {

namespace {

using kvo::display_path;

constexpr const char* kUnrestrictedWarning =
    "[run] net = \"host\" is already unrestricted, so nothing was added. Remove it first if you want an allowlist.";

struct AllowOutput {
    std::string config;
    std::vector<std::string> added{};
    std::vector<std::string> already_present{};
    std::vector<std::string> net{};
    std::vector<std::string> warnings{};
};

void to_json(nlohmann::ordered_json& j, const AllowOutput& o) {
    j = {{"config", o.config},
         {"added", o.added},
         {"already_present", o.already_present},
         {"net", o.net},
         {"warnings", o.warnings}};
}

std::string joined(const std::vector<std::string>& texts) {
    return util::sanitize(fmt::format("{}", fmt::join(texts, ", ")));
}

void render_allow(const AllowOutput& o, std::ostream& out, std::ostream& err) {
    for (const auto& warning : o.warnings) err << "warning: " << wrap(warning, 74, 9) << '\n';
    if (!o.added.empty()) out << "allowed " << joined(o.added) << " in " << o.config << '\n';
    else if (o.warnings.empty() && !o.already_present.empty())
        out << "already allowed: " << joined(o.already_present) << '\n';
    if (!o.net.empty()) out << "the run phase may now reach: " << joined(o.net) << '\n';
}

Status check_hosts(const std::vector<std::string>& hosts) {
    for (const auto& host : hosts)
        if (auto problem = validate_host_pattern(host))
            return fail(TarnError::refused("that is not a host tarn can allow", std::move(*problem),
                                           "use a hostname like api.example.com"));
    return {};
}

// The text of tarn.toml, empty when there is none; a symlink is refused.
Result<std::string> read_config_text(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) return fail(fd.error());
    return fs::read_bounded(std::move(*fd), path);
}

// `requested` appended to `output.net` unless already there.
void add_hosts(AllowOutput& output, const std::vector<std::string>& requested) {
    for (const auto& host : requested) {
        const bool present = std::find(output.net.begin(), output.net.end(), host) != output.net.end();
        (present ? output.already_present : output.added).push_back(host);
        if (!present) output.net.push_back(host);
    }
}

// The edited text is read back and validated before it replaces the user's
// file, so a policy tarn cannot load is never left behind. The new file is
// renamed over the old one, so a crash mid-write leaves the user's file
// whole, and a link planted at tarn.toml is replaced, never written through.
Result<Config> write_config(const stdfs::path& path, const std::string& text) {
    auto config = Config::parse(text);
    if (!config)
        return fail(TarnError::config(
            path, fmt::format("tarn wrote a config it cannot parse: {}", util::sanitize_multiline(config.error()))));
    if (auto valid = config->validate(path); !valid) return fail(valid.error());
    if (auto written = write_atomic(path, text); !written) return fail(written.error());
    return std::move(*config);
}

// Writes the widened list and records it as the baseline, the manifest part
// carried over from the baseline the trust guard checked.
Status apply(const Project& project, const RunNetEdit& edit, const PolicySnapshot& trusted,
             const std::vector<std::string>& requested, AllowOutput& output) {
    output.net = edit.hosts();
    add_hosts(output, requested);
    auto config = write_config(project.config_path, edit.with_hosts(output.net));
    if (!config) return fail(config.error());
    return project.record_snapshot(PolicySnapshot::of(*config).with_manifest_from(trusted));
}

}  // namespace

Result<int> allow(const Ctx& ctx, const AllowArgs& args) {
    auto project = ctx.project_unchecked();
    if (!project) return fail(project.error());
    // Never build on a policy that is already wider than the baseline.
    auto trusted = ctx.guard_trust_snapshot(*project);
    if (!trusted) return fail(trusted.error());
    if (auto valid = check_hosts(args.hosts); !valid) return fail(valid.error());

    const auto& path = project->config_path;
    auto text = read_config_text(path);
    if (!text) return fail(text.error());
    auto edit = RunNetEdit::open(std::move(*text));
    if (!edit) return fail(TarnError::config(path, util::sanitize_multiline(edit.error())));

    AllowOutput output{display_path(path)};
    if (edit->unrestricted()) {
        output.already_present = args.hosts;
        output.net = {"host"};
        output.warnings = {kUnrestrictedWarning};
    } else if (auto applied = apply(*project, *edit, *trusted, args.hosts, output); !applied) {
        return fail(applied.error());
    }
    auto render = [&](const AllowOutput& o, std::ostream& out) { render_allow(o, out, *ctx.err); };
    if (auto shown = ctx.emit(output, render); !shown) return fail(shown.error());
    return 0;
}

}  // namespace tarn::cmd
