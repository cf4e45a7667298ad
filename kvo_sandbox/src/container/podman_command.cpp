/*
 * Builds and runs short Podman commands. podman_command copies this process's environment, drops
 * each variable a pair names, then appends the pairs. podman_status spawns that command with only
 * standard output piped and drains it, returning the text only on exit status 0. remove_container
 * goes through podman_status and ignores its answer.
 */
#include "container/podman_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "kvo/driver/spawn.h"

extern char** environ;

namespace kvo::container {

namespace {

constexpr std::size_t kKeep = 65536;

bool named(std::string_view entry, const EnvPairs& pairs) {
    // An entry without '=' is compared whole: find returns npos and substr keeps all of it.
    const auto name = entry.substr(0, entry.find('='));
    for (const auto& pair : pairs)
        if (pair.first == name) return true;
    return false;
}

}  // namespace

Command podman_command(const std::vector<std::string>& argv, const EnvPairs& pairs) {
    Command command;
    command.program = argv.front();
    command.argv = argv;
    for (char** e = environ; *e != nullptr; ++e)
        if (!named(*e, pairs)) command.env.emplace_back(*e);
    // Pairs come last, in their order; a name given twice in pairs appears twice.
    for (const auto& [name, value] : pairs) command.env.push_back(name + "=" + value);
    return command;
}

std::optional<std::string> podman_status(const std::vector<std::string>& argv) {
    auto child = spawn(podman_command(argv), StdioSpec{Stdio::Null, Stdio::Pipe, Stdio::Null});
    if (!child) return std::nullopt;
    const auto out = child->take_stdout();
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(out.get(), buf, sizeof buf);
        if (got > 0 && text.size() < kKeep) text.append(buf, static_cast<std::size_t>(got));
        // Reading goes on past the cap until end of file, so the child never stalls on a full
        // pipe; a read error other than EINTR ends the loop early.
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    const auto status = child->wait();
    if (!status || status->code() != 0) return std::nullopt;
    return text;
}

void remove_container(const std::string& bin, const std::string& name) {
    // No grace period: the deadline has passed.
    podman_status({bin, "rm", "-f", "-t", "0", name});
}

}  // namespace kvo::container
