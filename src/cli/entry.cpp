/*
 * Runs one tarn process. tarn_main starts box preparation when the first plain word looks like a
 * box command, then parses the words and builds a Ctx from the global options. It then visits the
 * parsed Command to call exactly one handler in cmd/. A handler's success value becomes the exit
 * status through clamp_status; a handler's error is printed once by report_error and the process
 * exits 2.
 */
#include "cli/entry.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cmd/handlers.h"
#include "kvo/driver/run_driver.h"

namespace tarn {

namespace {

// ASCII whitespace: the space plus the control bytes 9 through 13, which are tab, line feed,
// vertical tab, form feed and carriage return.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits at ASCII and Unicode whitespace (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::vector<std::string_view> words(std::string_view text) {
    // Returns the byte length of a multi-byte whitespace sequence starting at i, or 0 when there
    // is none; at() reads 0 past the end, so the lookahead never indexes outside text.
    auto unicode_space = [&](size_t i) -> size_t {
        auto at = [&](size_t k) -> unsigned char { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
        unsigned char a = at(i), b = at(i + 1), c = at(i + 2);
        if (a == 0xC2 && (b == 0x85 || b == 0xA0)) return 2;
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
        if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
        return 0;
    };
    std::vector<std::string_view> out;
    // start is the offset of the word being read, npos between words, so runs of whitespace never
    // yield empty words: "  a  b " gives {"a", "b"}, and empty text gives none.
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        size_t space = is_space(static_cast<unsigned char>(text[i])) ? 1 : unicode_space(i);
        if (space == 0) {
            if (start == std::string_view::npos) start = i;
            ++i;
            continue;
        }
        if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
        i += space;
    }
    // A word that reaches the end of text has no whitespace after it to close it.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Visitor has one overload per Command alternative, so std::visit will not compile if a subcommand
// is added without a handler here.
Result<int> dispatch(const Ctx& ctx, const Command& command) {
    struct Visitor {
        const Ctx& ctx;
        Result<int> operator()(const InitArgs& a) const { return cmd::init(ctx, a); }
        Result<int> operator()(const AddArgs& a) const { return cmd::add(ctx, a); }
        Result<int> operator()(const RemoveArgs& a) const { return cmd::remove(ctx, a); }
        Result<int> operator()(const SyncArgs& a) const { return cmd::sync(ctx, a); }
        Result<int> operator()(const LockArgs& a) const { return cmd::lock(ctx, a); }
        Result<int> operator()(const RunArgs& a) const { return cmd::run(ctx, a); }
        Result<int> operator()(const ShellArgs& a) const { return cmd::shell(ctx, a); }
        Result<int> operator()(const StatusArgs&) const { return cmd::status(ctx); }
        Result<int> operator()(const ReportArgs& a) const { return cmd::report(ctx, a); }
        Result<int> operator()(const AllowArgs& a) const { return cmd::allow(ctx, a); }
        Result<int> operator()(const TrustArgs&) const { return cmd::trust(ctx); }
        Result<int> operator()(const DoctorArgs&) const { return cmd::doctor(ctx); }
        Result<int> operator()(const GcArgs& a) const { return cmd::gc(ctx, a); }
        Result<int> operator()(const UvArgs& a) const { return cmd::passthrough(ctx, a); }
    };
    return std::visit(Visitor{ctx}, command);
}

}  // namespace

std::string wrap(std::string_view text, size_t width, size_t indent) {
    std::string out;
    size_t line = 0;
    bool first = true;
    for (auto word : words(text)) {
        // The first word is placed without a width check, so a word longer than width stands alone
        // on its line rather than being split.
        if (!first) {
            // line holds the bytes already on the current line. With width 10, "aaaa bbbb cc" puts
            // "aaaa bbbb" (9 bytes) on the first line; adding the space and "cc" would make 12, so
            // cc starts a new indented line.
            if (line + 1 + word.size() > width) {
                out += '\n';
                out.append(indent, ' ');
                line = 0;
            } else {
                out += ' ';
                line += 1;
            }
        }
        out += word;
        line += word.size();
        first = false;
    }
    return out;
}

// Values outside 0..255, such as 256 or -1, become 1.
int clamp_status(int status) { return status >= 0 && status <= 255 ? status : 1; }

void report_error(const TarnError& e, bool json, std::ostream& err) {
    auto hint = e.hint();
    if (json) {
        nlohmann::ordered_json doc;
        doc["error"] = e.display();
        // The fix key is always present and is null when the error has no hint.
        doc["fix"] = hint ? nlohmann::ordered_json(*hint) : nlohmann::ordered_json(nullptr);
        // Texts may quote file names; never let a bad byte abort the report.
        err << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return;
    }
    err << "tarn: " << e.display() << '\n';
    // The indent of 4 puts continuation lines under the text that follows the two spaces, the
    // arrow and the space.
    if (hint) err << "  \u2192 " << wrap(*hint, 74, 4) << '\n';
}

int tarn_main(const std::vector<std::string>& args) {
    // Runs before parsing, so box preparation can overlap parsing and planning.
    if (names_a_box_command(args)) kvo::prefetch_box_launch();
    auto cli = parse_cli(args, std::cout, std::cerr);
    // parse_cli has already printed help, version or the usage error; its status (0 or 2) becomes
    // the exit status.
    if (!cli) return cli.error();
    const Ctx ctx{cli->project, cli->json};
    auto result = dispatch(ctx, cli->command);
    // Flushing standard output first keeps a handler's output ahead of the error report on
    // standard error when both reach one terminal.
    std::cout.flush();
    if (!result) {
        report_error(result.error(), ctx.json, std::cerr);
        // Every failing handler exits 2, whatever the kind of error.
        return 2;
    }
    return clamp_status(*result);
}

}  // namespace tarn
