/*
 * Finds what Python or the shell will run unasked in one environment and reports each item as a
 * StartupHook. Scan lists the python* site-packages directories under lib and lib64. It then reads
 * RECORD and entry_points.txt from each directory that dist_label names, to map files and bin
 * scripts to their owners. Only after that does it inspect .pth files, customize modules and owned
 * bin scripts, so each hook is built with its owner known. Every read shares one byte budget and
 * every listing is capped, and a cut-short listing becomes an Unexamined hook.
 */
#include "install/startup_hooks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/util.h"
#include "install/dist_info.h"
#include "install/env_dir.h"
#include "install/pth.h"
#include "kvo/sha256.h"

namespace tarn::install {

namespace {

namespace stdfs = std::filesystem;
using Kind = StartupHook::Kind;

// Entries looked at per directory: a real site-packages holds a few
// thousand; more is a flood meant to hide something, and is reported.
constexpr std::size_t kEntryLimit = 20000;
// Bytes read in all for one look (RECORD files are the bulk).
constexpr std::uint64_t kReadBudget = 256ull * 1024 * 1024;
// Directories named by .pth lines that are searched for customize modules.
constexpr std::size_t kPathDirLimit = 64;
// site-packages sits three levels below the environment, so RECORD names
// the environment's bin this way.
constexpr std::string_view kBinFromSite = "../../../bin/";

// Every name or path put into a hook passes through util::sanitize first.
std::string shown(std::string_view text) { return util::sanitize(text); }

std::string digest_of(std::string_view bytes) { return kvo::sha256_hex(bytes); }

// Matches the module name itself or the name followed by a dot, so sitecustomize.py and
// sitecustomize.so count but sitecustomizer does not.
bool is_customize(std::string_view name) {
    for (std::string_view module : {"sitecustomize", "usercustomize"})
        if (name == module || (name.starts_with(module) && name.substr(module.size()).starts_with('.'))) return true;
    return false;
}

// Several owners of one file are all named: one package overwriting
// another's file is worth seeing.
void add_owner(std::map<std::string, std::string>& owners, const std::string& name, const std::string& label) {
    // A label equal to, or already contained in, the stored text is not appended again, so owners
    // A, then B, then A give "A, B".
    auto [it, added] = owners.emplace(name, label);
    if (!added && it->second != label && it->second.find(label) == std::string::npos) it->second += ", " + label;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& owners, const std::string& name) {
    auto it = owners.find(name);
    if (it == owners.end()) return std::nullopt;
    return it->second;
}

// Rejects empty, ".", ".." and any name containing a slash, so only a single entry directly in bin
// is recorded.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Splits at every colon and keeps empty pieces: "a::b" gives a, an empty piece and b, and an empty
// path gives one empty piece.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> dirs;
    while (true) {
        const auto end = path.find(':');
        dirs.push_back(path.substr(0, end));
        if (end == std::string_view::npos) return dirs;
        path.remove_prefix(end + 1);
    }
}

// Purely lexical: dir itself gives "." and counts as below, while a path that needs ".." or has no
// relative form (an empty result) does not.
bool below(const stdfs::path& path, const stdfs::path& dir) {
    const auto relative = path.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

// The first executable of that name on the host's PATH, outside tarn's own
// directories. Only metadata is looked at, never contents.
std::optional<std::string> host_command(const std::string& name, const HostPath& host) {
    for (const auto entry : split_path(host.path)) {
        const stdfs::path dir(entry);
        std::error_code ec;
        const auto real = stdfs::weakly_canonical(dir, ec);
        // Skips relative entries, entries that fail to resolve, and entries that resolve into
        // tarn's own directory.
        if (!dir.is_absolute() || ec || below(real, host.own)) continue;
        struct stat st {};
        // A regular file with any execute bit counts, and stat follows links.
        if (::stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
            return shown(kvo::display_path(dir / name));
    }
    return std::nullopt;
}

// One look at one environment.
class Scan {
public:
    Scan(EnvDir env, const stdfs::path& venv, const HostPath& host) : env_(std::move(env)), venv_(venv), host_(host) {}

    // Owners from every site are read before any hook is built, because pth, customize and
    // commands look them up.
    std::vector<StartupHook> run() {
        const auto sites = site_dirs();
        for (const auto& site : sites) read_owners(site);
        for (const auto& site : sites) site_hooks(site);
        commands();
        std::sort(hooks_.begin(), hooks_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return std::move(hooks_);
    }

private:
    using Listing = EnvDir::Listing;
    struct Site {
        stdfs::path relative;  // below the environment
        std::string prefix;    // how its files are shown
        EnvDir dir;
    };

    // lib/python*/site-packages (and lib64's, where a platform puts one);
    // the first is shown as just "site-packages".
    std::vector<Site> site_dirs() {
        std::vector<Site> sites;
        for (const char* lib : {"lib", "lib64"}) {
            const auto base = env_.sub(lib);
            if (!base) continue;
            // Only a python* directory with a site-packages below it yields a site.
            for (const auto& entry : listed(*base, lib).entries) {
                if (entry.type != EnvDir::Type::Dir || !entry.name.starts_with("python")) continue;
                auto relative = stdfs::path(lib) / entry.name / "site-packages";
                auto prefix = sites.empty() ? std::string("site-packages") : shown(relative.native());
                if (auto site = env_.sub(relative))
                    sites.push_back({std::move(relative), std::move(prefix), std::move(*site)});
            }
        }
        return sites;
    }

    // Each directory is reported as Unexamined at most once, however many of its listings are cut
    // short.
    Listing listed(const EnvDir& dir, const std::string& shown_as) {
        auto listing = dir.list(kEntryLimit);
        if (!listing.complete && unexamined_.insert(shown_as).second)
            hooks_.push_back({.kind = Kind::Unexamined, .path = shown_as});
        return listing;
    }

    void read_owners(const Site& site) {
        auto& owners = site_owners_[site.prefix];
        for (const auto& entry : listed(site.dir, site.prefix).entries) {
            const auto label = dist_label(entry.name);
            if (entry.type != EnvDir::Type::Dir || !label) continue;
            const auto info = site.dir.sub(entry.name);
            if (!info) continue;
            const auto owner = shown(*label);
            if (auto record = info->read("RECORD", budget_))
                for (const auto& path : record_paths(*record)) {
                    // An entry like ../../../bin/tool names a script in the environment's bin, and
                    // it is recorded only if the part after the prefix is a plain name.
                    if (path.starts_with(kBinFromSite)) {
                        const auto name = path.substr(kBinFromSite.size());
                        if (plain_name(name)) add_owner(bin_owners_, name, owner);
                    } else if (!path.starts_with("..")) {
                        // Any other path that stays inside site-packages is attributed by its
                        // first component, so pkg/mod.py records pkg and a top-level x.pth records
                        // x.pth.
                        add_owner(owners, path.substr(0, path.find('/')), owner);
                    }
                }
            if (auto entry_points = info->read("entry_points.txt", budget_))
                for (const auto& name : script_names(*entry_points))
                    if (plain_name(name)) add_owner(bin_owners_, name, owner);
        }
    }

    void site_hooks(const Site& site) {
        std::vector<std::string> path_lines;
        for (const auto& entry : site.dir.list(kEntryLimit).entries) {
            // site skips a directory named *.pth, as it cannot be opened.
            if (entry.name.ends_with(".pth") && entry.type != EnvDir::Type::Dir)
                pth(site.dir, site.prefix, entry, path_lines);
            else if (is_customize(entry.name)) customize(site.dir, site.prefix, entry);
        }
        // Directories a .pth puts on the path: any inside the environment
        // is searched for customize modules too.
        std::set<stdfs::path> searched{site.relative};
        for (const auto& line : path_lines) {
            // Each path line is resolved against the site directory, so ../other under
            // lib/pythonX/site-packages gives lib/pythonX/other.
            const auto dir = (venv_ / site.relative / line).lexically_normal();
            const auto inside = dir.lexically_relative(venv_);
            // Skips lines that lead outside the environment, every line once more than
            // kPathDirLimit directories have been searched, and directories already searched,
            // including the site itself.
            if (!below(dir, venv_) || searched.size() > kPathDirLimit || !searched.insert(inside).second) continue;
            if (const auto sub = env_.sub(inside)) {
                const auto prefix = shown(inside.native());
                for (const auto& entry : listed(*sub, prefix).entries)
                    if (is_customize(entry.name)) customize(*sub, prefix, entry);
            }
        }
    }

    void pth(const EnvDir& dir, const std::string& prefix, const EnvDir::Entry& entry,
             std::vector<std::string>& path_lines) {
        StartupHook hook{.kind = Kind::Pth, .path = prefix + "/" + shown(entry.name),
                         .owner = lookup(site_owners_[prefix], entry.name)};
        // Only an entry of type File is read, so any other entry keeps no digest and is never
        // marked benign.
        const auto bytes = entry.type == EnvDir::Type::File ? dir.read(entry.name, budget_) : std::nullopt;
        if (bytes) hook.digest = digest_of(*bytes);
        // Invalid UTF-8 still gets a digest but is not parsed, so it adds no path lines and gets
        // no benign reason.
        if (bytes && kvo::is_valid_utf8(*bytes)) {
            const auto lines = read_pth(*bytes);
            path_lines.insert(path_lines.end(), lines.paths.begin(), lines.paths.end());
            if (lines.code.empty()) hook.benign = "it only adds directories to sys.path";
            else if (const auto known = known_pth(entry.name, lines)) recognise(dir, prefix, *known, *bytes, hook);
        }
        hooks_.push_back(std::move(hook));
    }

    // A known one-liner is harmless only when it and the module it imports
    // come from the one writer that makes it; the module's content is part
    // of its digest, so a later edit of that module shows as a change.
    void recognise(const EnvDir& dir, const std::string& prefix, const KnownPth& known, const std::string& bytes,
                   StartupHook& hook) {
        const stdfs::path module(known.module);
        // The module's owner is looked up by its first path component, which matches how
        // read_owners records names.
        const auto module_owner = lookup(site_owners_[prefix], module.begin()->native());
        const auto parent = dir.sub(module.parent_path());
        const auto code = parent ? parent->read(module.filename().native(), budget_) : std::nullopt;
        // An unreadable module leaves only the .pth digest and no benign reason.
        if (!code) return;
        // The NUL keeps the two contents apart, so the digest covers both in order.
        hook.digest = digest_of(bytes + '\0' + *code);
        const bool owned = [&] {
            switch (known.owner) {
                // With None, neither the file nor its module may have an owner. With Setuptools,
                // the setuptools distribution must own both. With Any, one distribution must own
                // both.
                case KnownPth::Owner::None: return !hook.owner && !module_owner;
                case KnownPth::Owner::Setuptools:
                    return hook.owner && dist_name(*hook.owner) == "setuptools" && module_owner == hook.owner;
                case KnownPth::Owner::Any: break;
            }
            return hook.owner && module_owner == hook.owner;
        }();
        if (owned) hook.benign = known.reason;
    }

    void customize(const EnvDir& dir, const std::string& prefix, const EnvDir::Entry& entry) {
        StartupHook hook{.kind = Kind::Customize, .path = prefix + "/" + shown(entry.name),
                         .owner = lookup(site_owners_[prefix], entry.name)};
        std::optional<std::string> bytes;
        // A package directory is digested through its __init__.py, and any other entry type gets
        // no digest.
        if (entry.type == EnvDir::Type::File) bytes = dir.read(entry.name, budget_);
        else if (const auto package = entry.type == EnvDir::Type::Dir ? dir.sub(entry.name) : std::nullopt)
            bytes = package->read("__init__.py", budget_);
        if (bytes) hook.digest = digest_of(*bytes);
        hooks_.push_back(std::move(hook));
    }

    // The scripts the distributions declare or list in bin, where they exist.
    void commands() {
        const auto bin = env_.sub("bin");
        if (!bin) return;
        std::map<std::string, EnvDir::Type> present;
        for (auto& entry : listed(*bin, "bin").entries) present.emplace(std::move(entry.name), entry.type);
        // Only owned scripts that actually exist in bin become hooks, and only a File entry is
        // digested.
        for (const auto& [name, owner] : bin_owners_) {
            const auto it = present.find(name);
            if (it == present.end()) continue;
            StartupHook hook{.kind = Kind::Script, .path = "bin/" + shown(name), .owner = owner};
            if (it->second == EnvDir::Type::File)
                if (const auto bytes = bin->read(name, budget_)) hook.digest = digest_of(*bytes);
            hook.shadows = host_command(name, host_);
            hooks_.push_back(std::move(hook));
        }
    }

    EnvDir env_;
    stdfs::path venv_;
    const HostPath& host_;
    // One budget shared by every read in the whole scan.
    ReadBudget budget_{kReadBudget};
    // Keyed by site prefix, then by top-level name within that site, mapping to the joined owner
    // labels.
    std::map<std::string, std::map<std::string, std::string>> site_owners_;
    std::map<std::string, std::string> bin_owners_;
    std::set<std::string> unexamined_;
    std::vector<StartupHook> hooks_;
};

}  // namespace

std::vector<StartupHook> scan_startup_hooks(const stdfs::path& venv, const HostPath& host) {
    auto env = EnvDir::open(venv);
    // An environment that cannot be opened yields no hooks.
    if (!env) return {};
    return Scan(std::move(*env), venv, host).run();
}

std::vector<StartupHook> current_startup_hooks(const Project& project) {
    const char* path = std::getenv("PATH");
    std::error_code ec;
    // If the state directory cannot be canonicalised, the raw path serves as tarn's own directory.
    const auto own = std::filesystem::weakly_canonical(project.state_dir, ec);
    // An unset PATH becomes empty, which yields a single relative entry that is skipped, so no
    // script shadows anything.
    return scan_startup_hooks(project.venv_dir(), {.path = path ? path : "", .own = ec ? project.state_dir : own});
}

std::vector<HookChange> startup_hook_changes(const Project& project) {
    return hook_changes(recorded_hooks(project.state_dir), current_startup_hooks(project));
}

exec::AfterRun watch_startup_hooks(const Project& project) {
    // The callback holds a reference to project, so the project must outlive it.
    return [&project] { return startup_hook_changes(project); };
}

}  // namespace tarn::install
