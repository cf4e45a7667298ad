// Where a box cgroup can go: for each controller (memory, pids) the v1
// hierarchy that has it, else the cgroup v2 hierarchy. A box cgroup is made
// beneath this process's own cgroup (v1) or its nearest writable ancestor
// with the controllers enabled (v2, where a cgroup holding processes cannot
// hand controllers to children), so the box never leaves a ceiling that
// already holds the tool.
#include "kvo/linux/cgroup.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "linux/cgroup_files.h"

namespace kvo::cgroup {

namespace fs = std::filesystem;

namespace {

struct Mount {
    std::string root;
    fs::path point;
    bool unified = false;
    std::vector<std::string> options;
};

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3)), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    for (auto line : split(mountinfo, '\n')) {
        auto fields = split(line, ' ');
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const auto type = *(dash + 1);
        if (type != "cgroup" && type != "cgroup2") continue;
        Mount m{unescape(fields[3]), unescape(fields[4]), type == "cgroup2", {}};
        for (auto option : split(*(dash + 3), ',')) m.options.emplace_back(option);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// "id:controllers:path" lines; v2's has no controllers.
std::optional<std::string> own_path(std::string_view own_cgroups, std::string_view controller) {
    for (auto line : split(own_cgroups, '\n')) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        auto controllers = split(line.substr(first + 1, second - first - 1), ',');
        const bool match = controller.empty() ? controllers.empty()
                                              : std::find(controllers.begin(), controllers.end(), controller) !=
                                                    controllers.end();
        if (match) return std::string(line.substr(second + 1));
    }
    return std::nullopt;
}

// A cgroup path as a directory under the mount, which may show only a part
// of the hierarchy.
std::optional<fs::path> dir_of(const Mount& m, const std::string& path) {
    if (m.root == "/") {
        const auto below = fs::path(path).relative_path();
        return below.empty() ? m.point : m.point / below;
    }
    if (path == m.root) return m.point;
    if (path.starts_with(m.root + "/")) return m.point / path.substr(m.root.size() + 1);
    return std::nullopt;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool can_make_children(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

void add_place(std::vector<Place>& places, Place place) {
    for (auto& p : places)
        if (p.parent == place.parent) {
            p.memory = p.memory || place.memory;
            p.pids = p.pids || place.pids;
            return;
        }
    places.push_back(std::move(place));
}

struct Finding {
    bool held = false;
    std::string detail;
};

// The v1 hierarchy of `controller`, beneath this process's own cgroup.
std::optional<Finding> find_v1(const std::vector<Mount>& mounts, std::string_view own_cgroups,
                               std::string_view controller, std::vector<Place>& places) {
    for (const auto& m : mounts) {
        if (m.unified || !has(m.options, controller)) continue;
        auto path = own_path(own_cgroups, controller);
        auto dir = path ? dir_of(m, *path) : std::nullopt;
        if (!dir) return Finding{false, fmt::format("this process's cgroup v1 {} cgroup is not visible", controller)};
        if (!can_make_children(*dir))
            return Finding{false, fmt::format("the cgroup v1 {} controller is not writable by this user, and v1 "
                                              "has no delegation to ordinary users",
                                              controller)};
        add_place(places, {*dir, false, controller == "memory", controller == "pids"});
        return Finding{true, fmt::format("cgroup v1 {} controller", controller)};
    }
    return std::nullopt;
}

std::vector<std::string> words_of(const fs::path& file) {
    std::vector<std::string> out;
    if (auto text = read_small(file))
        for (auto word : split(*text, ' '))
            if (!word.empty()) out.emplace_back(word.back() == '\n' ? word.substr(0, word.size() - 1) : word);
    return out;
}

// The nearest cgroup at or above this process's own that has every wanted
// controller enabled for its children and lets this user make one and move
// a process into it (which needs the common ancestor's cgroup.procs).
std::optional<fs::path> v2_parent(const Mount& m, std::string_view own_cgroups,
                                  const std::vector<std::string>& wanted) {
    auto path = own_path(own_cgroups, "");
    auto dir = path ? dir_of(m, *path) : std::nullopt;
    if (!dir) return std::nullopt;
    for (fs::path at = *dir;; at = at.parent_path()) {
        const auto enabled = words_of(at / "cgroup.subtree_control");
        const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const auto& c) { return has(enabled, c); });
        if (all && can_make_children(at) && ::access((at / "cgroup.procs").c_str(), W_OK) == 0) return at;
        if (at == m.point || at == at.parent_path()) return std::nullopt;
    }
}

struct V2Pick {
    fs::path parent;
    std::vector<std::string> held;
};

// One place serves every controller v1 lacks, since a process is in one
// cgroup of a hierarchy: the nearest ancestor enabling all of them, else
// the nearest enabling one of them.
std::optional<V2Pick> find_v2(const Mount& m, std::string_view own_cgroups, const std::vector<std::string>& wanted) {
    if (wanted.empty()) return std::nullopt;
    if (auto parent = v2_parent(m, own_cgroups, wanted)) return V2Pick{*parent, wanted};
    for (const auto& one : wanted)
        if (auto parent = v2_parent(m, own_cgroups, {one})) return V2Pick{*parent, {one}};
    return std::nullopt;
}

}  // namespace

HostSupport support_from(std::string_view mountinfo, std::string_view own_cgroups) {
    HostSupport support;
    const auto mounts = cgroup_mounts(mountinfo);
    std::optional<Finding> memory = find_v1(mounts, own_cgroups, "memory", support.places);
    std::optional<Finding> pids = find_v1(mounts, own_cgroups, "pids", support.places);
    auto unified = std::find_if(mounts.begin(), mounts.end(), [](const Mount& m) { return m.unified; });
    if (unified != mounts.end() && (!memory || !pids)) {
        const auto offered = words_of(unified->point / "cgroup.controllers");
        std::vector<std::string> wanted;
        for (auto [controller, found] : {std::pair{"memory", &memory}, std::pair{"pids", &pids}})
            if (!*found && has(offered, controller)) wanted.emplace_back(controller);
        const auto pick = find_v2(*unified, own_cgroups, wanted);
        if (pick) add_place(support.places, {pick->parent, true, has(pick->held, "memory"), has(pick->held, "pids")});
        for (auto [controller, found] : {std::pair{"memory", &memory}, std::pair{"pids", &pids}}) {
            if (!has(wanted, controller)) continue;
            const bool held = pick && has(pick->held, controller);
            *found = Finding{held, held ? fmt::format("cgroup v2, under {}", display_path(pick->parent))
                                        : fmt::format("no cgroup v2 subtree at or above this process is writable "
                                                      "with the {} controller enabled: an ordinary user needs one "
                                                      "delegated to it, as a systemd user session gives",
                                                      controller)};
        }
    }
    auto settle = [](const std::optional<Finding>& found, std::string_view controller, bool& held,
                     std::string& detail) {
        held = found && found->held;
        detail = found ? found->detail : fmt::format("no cgroup {} controller is available on this host", controller);
    };
    settle(memory, "memory", support.limits.memory, support.limits.memory_detail);
    settle(pids, "pids", support.limits.procs, support.limits.procs_detail);
    return support;
}

const HostSupport& host_support() {
    static const HostSupport support = support_from(read_small("/proc/self/mountinfo").value_or(""),
                                                    read_small("/proc/self/cgroup").value_or(""));
    return support;
}

}  // namespace kvo::cgroup
