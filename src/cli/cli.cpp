/*
 * Builds the command-line grammar with CLI11 and turns an argument list into a Cli value. declare
 * binds every global and subcommand option to a field of one Parsed record. parse_cli then parses
 * into that record, and selected copies the chosen subcommand's arguments into the result. The
 * app's description is fixed when it is constructed, so wants_long_about inspects the raw words
 * before parsing. names_a_box_command reads the same words without CLI11.
 */
#include "cli/cli.h"

#include <ostream>

#include <CLI/CLI.hpp>

namespace tarn {

namespace {

constexpr const char* kShortAbout = "A security boundary for Python environments.";
constexpr const char* kLongAbout =
    "tarn runs uv and your code inside an OS-level sandbox.\n\n"
    "Installs reach package registries and nothing else, and cannot write to your source tree. Your code "
    "runs with no network by default, an environment it cannot modify, and no access to your credentials.\n\n"
    "A tarn project stays a valid uv project: tarn adds no files to your tree beyond an optional tarn.toml.";
// Shared help for --in-place on remove, lock and uv, which point to the full description on add.
constexpr const char* kInPlaceSeeAdd = "See `tarn add --in-place`";

// Storage the parser writes into; one record per subcommand.
struct Parsed {
    // Receives the global options during parsing. Its command member is set only afterwards, from
    // the chosen subcommand's record.
    Cli cli;
    // Each record is bound by reference to its subcommand's options and must outlive app.parse.
    // Records of subcommands not chosen keep their defaults and are discarded.
    InitArgs init;
    AddArgs add;
    RemoveArgs remove;
    SyncArgs sync;
    LockArgs lock;
    RunArgs run;
    ShellArgs shell;
    ReportArgs report;
    AllowArgs allow;
    GcArgs gc;
    UvArgs uv;
};

// A trailing command line: once its first word is seen, every later word
// (options included) belongs to it.
void trailing(CLI::App* sub, const std::string& name, std::vector<std::string>& into, const std::string& help) {
    sub->add_option(name, into, help);
    // The first positional word ends option parsing for this subcommand, so in `tarn run python
    // -V` the -V goes to the command and not to tarn.
    sub->positionals_at_end();
}

// -V/--version belong to the program. Declared on each subcommand, they stop
// the parser handing them up to the program's flag, and refuse instead;
// after a trailing command line's first word they stay the command's.
void refuse_version(CLI::App& app) {
    // The empty filter selects every subcommand that exists at this point. The empty group keeps
    // the flag out of their help.
    for (auto* sub : app.get_subcommands({}))
        sub->add_flag_callback("-V,--version", [] {
               // The error reaches the catch in parse_cli, which prints it and returns 2.
               throw CLI::ExtrasError("-V/--version belong to tarn itself: run `tarn --version`",
                                      CLI::ExitCodes::ExtrasError);
           })
            ->group("");
}

constexpr std::string_view kProjectOption = "--project";

void declare(CLI::App& app, Parsed& p) {
    // Because parse_cli sets fallthrough, global options are also accepted after the subcommand
    // name, as in `tarn status --json`.
    app.add_flag("--json", p.cli.json, "Emit machine-readable JSON instead of prose");
    app.add_option(std::string(kProjectOption), p.cli.project,
                   "Operate on this project instead of searching upward from the current directory")
        ->type_name("DIR");

    auto* init = app.add_subcommand("init", "Create or adopt a project and build its environment");
    init->add_option("--python", p.init.python,
                     "Python version for uv to use, e.g. 3.13. Written to .python-version, which is uv's own "
                     "mechanism")
        ->type_name("VERSION");
    init->add_flag("--replace-venv", p.init.replace_venv,
                   "Replace an existing .venv directory with a link to tarn's environment. Without this, tarn "
                   "leaves an environment it did not create alone");
    init->add_flag("--no-sync", p.init.no_sync, "Set up the project without building the environment");

    auto* add = app.add_subcommand("add", "Add dependencies (resolves in a staging copy, then syncs)");
    add->add_option("PACKAGE", p.add.packages, "Packages to add, in any form uv accepts");
    add->add_option("--group", p.add.group, "Add to a dependency group (uv's --group)")->type_name("GROUP");
    add->add_flag("--dev", p.add.dev, "Add as a development dependency");
    add->add_flag("--in-place", p.add.in_place,
                  "Resolve in the project directory instead of a staging copy, giving the install phase write "
                  "access to your source. Announced and recorded");

    auto* remove = app.add_subcommand("remove", "Remove dependencies");
    remove->add_option("PACKAGE", p.remove.packages);
    remove->add_option("--group", p.remove.group)->type_name("GROUP");
    remove->add_flag("--dev", p.remove.dev);
    remove->add_flag("--in-place", p.remove.in_place, kInPlaceSeeAdd);

    auto* sync = app.add_subcommand("sync", "Install the locked dependencies into the environment");
    sync->add_flag("--frozen", p.sync.frozen, "Fail instead of updating a stale lockfile");
    trailing(sync, "UV_ARGS", p.sync.extra, "Extra arguments for uv sync");

    auto* lock = app.add_subcommand("lock", "Update the lockfile without touching the environment");
    lock->add_flag("--check", p.lock.check, "Check that the lockfile is current without writing it");
    lock->add_flag("--in-place", p.lock.in_place, kInPlaceSeeAdd);

    auto* run = app.add_subcommand("run", "Run a command inside the run boundary");
    run->add_option("--allow-net", p.run.allow_net,
                    "Let this command reach a host, for this invocation only. Repeatable")
        ->type_name("HOST")
        ->allow_extra_args(false);
    run->add_option("--agent", p.run.agent,
                    "Run a coding agent (claude or codex) without its API credential: with network allowed, the "
                    "command reaches only the agent's API, through a proxy that adds the credential from your "
                    "environment")
        ->type_name("AGENT")
        ->check(CLI::IsMember({"claude", "codex"}));
    trailing(run, "COMMAND", p.run.argv, "The command and its arguments");
    // A bare `tarn run` is a parse error rather than an empty run.
    run->get_option("COMMAND")->required();

    auto* shell = app.add_subcommand("shell", "Open an interactive shell inside the run boundary");
    shell->add_option("--allow-net", p.shell.allow_net, "See `tarn run --allow-net`")
        ->type_name("HOST")
        ->allow_extra_args(false);

    // status, trust and doctor bind no fields, and selected returns empty argument records for
    // them.
    app.add_subcommand("status", "Show the environment and the policy that is enforced");

    auto* report = app.add_subcommand("report", "Show what ran, what was denied, and what was redacted");
    report->add_option("--limit", p.report.limit, "How many recent commands to show")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string& v) {
                // An empty string means success for a CLI11 validator. Only a non-empty run of
                // decimal digits passes, so "-1", "+5" and "" are refused before conversion.
                return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos
                           ? std::string()
                           : "expected a decimal unsigned integer, got '" + v + "'";
            },
            "", "unsigned"));
    report->add_flag("--suggest", p.report.suggest,
                     "Print a tarn.toml stanza that would allow everything recorded as blocked. Nothing is "
                     "written; applying it stays an explicit edit");

    auto* allow = app.add_subcommand("allow", "Allow the run phase to reach a host");
    allow->add_option("HOST", p.allow.hosts,
                      "Host to allow, e.g. api.example.com or *.example.org (optionally with :port)");

    app.add_subcommand("trust", "Accept the current tarn.toml as the trusted baseline");
    app.add_subcommand("doctor", "Report what this host can enforce");

    auto* gc = app.add_subcommand("gc", "Remove state for projects that no longer exist, and prune caches");
    gc->add_flag("--prune", p.gc.prune, "Actually delete. Without it, gc only reports what it would remove");
    gc->add_flag("--cache", p.gc.cache, "Include this project's wheel cache");

    auto* uv = app.add_subcommand("uv", "Run an arbitrary uv command inside the install boundary");
    uv->add_flag("--in-place", p.uv.in_place, kInPlaceSeeAdd);
    trailing(uv, "ARGS", p.uv.args, "Arguments passed to uv unchanged");
    // As with run, a bare `tarn uv` is refused.
    uv->get_option("ARGS")->required();
    // This has to follow every add_subcommand call, because it reaches only the subcommands
    // declared so far.
    refuse_version(app);
}

Command selected(const CLI::App& app, Parsed& p) {
    // After a successful parse, require_subcommand(1) guarantees exactly one subcommand, so
    // front() is the chosen one.
    const std::string name = app.get_subcommands().front()->get_name();
    if (name == "init") return p.init;
    if (name == "add") return p.add;
    if (name == "remove") return p.remove;
    if (name == "sync") return p.sync;
    if (name == "lock") return p.lock;
    if (name == "run") return p.run;
    if (name == "shell") return p.shell;
    if (name == "status") return StatusArgs{};
    if (name == "report") return p.report;
    if (name == "allow") return p.allow;
    if (name == "trust") return TrustArgs{};
    if (name == "doctor") return DoctorArgs{};
    if (name == "gc") return p.gc;
    // uv is the only declared subcommand not matched above, so it serves as the fallback.
    return p.uv;
}

// `-h` shows the short about and `--help` the long one. Only the program's
// own help flag (written before the subcommand) shows the about at all.
bool wants_long_about(const std::vector<std::string>& args) {
    // Only leading global options are skipped: ["--json", "--help"] gives true, ["--project", "d",
    // "-h"] gives false, and ["run", "--help"] stops at "run" and gives false.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help") return true;
        if (args[i] == "-h") return false;
        if (args[i] == "--project") ++i;
        else if (args[i] != "--json" && !args[i].starts_with("--project=")) return false;
    }
    return false;
}

}  // namespace

bool names_a_box_command(const std::vector<std::string>& args) {
    // The first word that is neither an option nor the value of --project decides: ["--project",
    // "/p", "run"] gives true, ["--json", "status"] gives false, and a list with no such word
    // gives false.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == kProjectOption) {
            ++i;  // its value
            continue;
        }
        // --json and the --project=DIR form take no separate word, so skipping just the dash word
        // is enough for them.
        if (args[i].starts_with('-')) continue;
        for (const char* command : {"run", "shell", "sync", "add", "remove", "lock", "uv"})
            if (args[i] == command) return true;
        return false;
    }
    return false;
}

tl::expected<Cli, int> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // The description is fixed at construction, so the words are inspected before parsing to pick
    // it.
    CLI::App app(wants_long_about(args) ? kLongAbout : kShortAbout, "tarn");
    app.set_version_flag("-V,--version", TARN_VERSION);
    // With a single number, CLI11 sets both the minimum and the maximum count of subcommands to 1.
    app.require_subcommand(1);
    // Global options may also follow the subcommand name.
    app.fallthrough();
    Parsed p;
    declare(app, p);

    // An empty argument list prints the short help to err and fails with 2 without going through
    // the parser.
    if (args.empty()) {
        err << app.help();
        return tl::unexpected(2);
    }
    try {
        // CLI11 takes the words in reverse order.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // app.exit prints help and version to out and errors to err. Help and version give 0,
        // which the caller receives as a successful stop with no Cli to run, and every other
        // status becomes 2.
        int status = app.exit(e, out, err);
        return tl::unexpected(status == 0 ? 0 : 2);
    }
    p.cli.command = selected(app, p);
    return std::move(p.cli);
}

}  // namespace tarn
