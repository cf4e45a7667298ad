#include "landlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dir_entries.h"
#include "sensitive_paths.h"

namespace kvo::box {

namespace {

// Our own copies: the system header may predate the rights we rely on.
constexpr uint64_t kExecute = 1ULL << 0, kWriteFile = 1ULL << 1, kReadFile = 1ULL << 2, kReadDir = 1ULL << 3,
                   kRemoveDir = 1ULL << 4, kRemoveFile = 1ULL << 5, kMakeChar = 1ULL << 6, kMakeDir = 1ULL << 7,
                   kMakeReg = 1ULL << 8, kMakeSock = 1ULL << 9, kMakeFifo = 1ULL << 10, kMakeBlock = 1ULL << 11,
                   kMakeSym = 1ULL << 12, kRefer = 1ULL << 13, kTruncate = 1ULL << 14, kIoctlDev = 1ULL << 15;
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;

constexpr uint64_t kRead = kExecute | kReadFile | kReadDir;
// Never device nodes: a box that can mknod could open raw disks.
constexpr uint64_t kWrite = kRead | kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg | kMakeSock |
                            kMakeFifo | kMakeSym | kRefer | kTruncate;
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Without TRUNCATE (ABI 3) a read-only file could still be truncated: a
// kernel older than that cannot deliver a read-only grant.
constexpr int kMinimumAbi = 3;

struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

struct PathBeneath {
    uint64_t allowed_access;
    int32_t parent_fd;
} __attribute__((packed));

uint64_t handled_for(int abi) {
    uint64_t all = kWrite | kMakeChar | kMakeBlock;
    if (abi >= 5) all |= kIoctlDev;
    return all;
}

bool strictly_under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/');
}

// The box's init mounts a fresh /proc after the keeper has built the
// ruleset; a rule on the keeper's /proc would name the host's procfs, so
// these grants wait for the command.
bool on_box_proc(const std::string& path) { return path == "/proc" || strictly_under(path, "/proc"); }

// A file system object to grant: a path, or an entry of a directory open
// as `dir` (`path` names it all the same, for reports), with the type the
// directory's listing gave for it.
struct Target {
    const std::string& path;
    int dir = AT_FDCWD;
    const char* name = nullptr;
    unsigned char type = DT_UNKNOWN;
};

// Rules added to a ruleset descriptor that stays its owner's.
class Ruleset {
public:
    Ruleset(int fd, uint64_t handled) : fd_(fd), handled_(handled) {}

    // Grants `rights` on `path`, stepping around the sensitive files: a
    // directory that holds one is granted entry by entry instead.
    Step grant(const Target& target, uint64_t rights, const std::set<std::string>& sensitive) {
        for (const auto& s : sensitive) {
            if (s == target.path) return {};
            if (strictly_under(s, target.path)) return grant_children(target.path, rights, sensitive);
        }
        return add_rule(target, rights);
    }

private:
    // Entry by entry, each opened relative to the directory and typed by its
    // listing: for /etc, with its secrets beside everything else, these are
    // most of a box's rules.
    Step grant_children(const std::string& dir, uint64_t rights, const std::set<std::string>& sensitive) {
        const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd) return failed("landlock: list " + dir);
        Step granted;
        const int err = for_each_entry(dir_fd.get(), [&](const dirent64& entry) {
            const std::string path = dir + "/" + entry.d_name;
            const unsigned char type = listed_type(dir_fd.get(), entry);
            if (type == DT_LNK && closed_to_others(path)) return true;
            granted = grant({path, dir_fd.get(), entry.d_name, type}, rights, sensitive);
            return granted.has_value();
        });
        if (!granted) return granted;
        if (err != 0) return failed("landlock: list " + dir, err);
        return {};
    }

    // Some file systems leave the type out of their listings; a link must
    // still be known for one.
    static unsigned char listed_type(int dir, const dirent64& entry) {
        if (entry.d_type != DT_UNKNOWN) return entry.d_type;
        struct stat st {};
        if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
        return static_cast<unsigned char>(IFTODT(st.st_mode));
    }

    // A rule on a link is a rule on what it points to, wherever that lies: a
    // link granted one by one is skipped, for a box started by root, when an
    // ordinary user could not read its target.
    static bool closed_to_others(const std::string& link) {
        if (::geteuid() != 0) return false;
        struct stat st {};
        return ::stat(link.c_str(), &st) == 0 && !open_to_others(st);  // dangling: nothing to grant
    }

    // A listing's type saves the stat; a link's is that of its target.
    static tl::expected<bool, BoxFailure> is_directory(const Target& target, int fd) {
        if (target.type == DT_DIR || target.type == DT_REG) return target.type == DT_DIR;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return failed("landlock: stat " + target.path);
        return S_ISDIR(st.st_mode);
    }

    Step add_rule(const Target& target, uint64_t rights) {
        const char* name = target.name != nullptr ? target.name : target.path.c_str();
        UniqueFd opened(::openat(target.dir, name, O_PATH | O_CLOEXEC));
        if (!opened) {
            if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing there to grant
            return failed("landlock: open " + target.path);
        }
        const auto directory = is_directory(target, opened.get());
        if (!directory) return tl::unexpected(directory.error());
        uint64_t allowed = rights & handled_;
        if (!*directory) allowed &= kFileRights;
        PathBeneath rule{allowed, opened.get()};
        if (::syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
            return failed("landlock: add rule for " + target.path);
        return {};
    }

    int fd_;
    uint64_t handled_;
};

long landlock_abi() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION); }

// The policy's grants, those on the box's /proc or all others.
Step grant_all(Ruleset& ruleset, const BoxInstructions& box, bool proc, const std::set<std::string>& sensitive) {
    for (const auto& [paths, rights] : {std::pair{&box.read, kRead}, std::pair{&box.write, kWrite | kIoctlDev}})
        for (const auto& path : *paths)
            if (on_box_proc(path) == proc)
                if (auto done = ruleset.grant({path}, rights, sensitive); !done) return done;
    return {};
}

}  // namespace

tl::expected<UniqueFd, BoxFailure> build_ruleset(const BoxInstructions& box, const std::set<std::string>& sensitive) {
    const long abi = landlock_abi();
    if (abi < 0) return failed("landlock: probe");
    if (abi < kMinimumAbi)
        return failed("landlock", 0,
                      fmt::format("Landlock ABI {} cannot make a file read-only (truncation needs ABI {})", abi,
                                  kMinimumAbi));

    RulesetAttr attr{handled_for(static_cast<int>(abi)), 0, 0};
    size_t size = sizeof(uint64_t);  // fs only before ABI 4
    if (abi >= 6) {
        // Signals and abstract UNIX sockets stay inside the box's domain.
        attr.scoped = kScopeAbstractUnix | kScopeSignal;
        size = sizeof attr;
    }
    UniqueFd fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
    if (!fd) return failed("landlock: create ruleset");
    Ruleset ruleset(fd.get(), attr.handled_access_fs);
    if (auto done = grant_all(ruleset, box, false, sensitive); !done) return tl::unexpected(done.error());
    return fd;
}

Step add_proc_grants(const UniqueFd& ruleset, const BoxInstructions& box) {
    Ruleset rules(ruleset.get(), handled_for(static_cast<int>(landlock_abi())));
    return grant_all(rules, box, true, {});  // nothing sensitive lies on /proc
}

Step restrict_self(const UniqueFd& ruleset) {
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return failed("landlock: restrict");
    return {};
}

}  // namespace kvo::box
