// The browser-deny vocabulary: an entry that names no action would deny
// nothing while the policy reads as if it did, so unknown names are refused.
#include <array>

#include <fmt/format.h>

#include "support/ascii_text.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo {

namespace {

// The families first (each covers its "name_*" members), then the verbs.
constexpr std::array<std::string_view, 64> kActions = {
    "cookies",   "credentials", "profiler",  "react",         "recording",    "state",       "storage",  "tab",
    "trace",     "back",        "cdp_url",   "boundingbox",   "check",        "click",       "close",    "console",
    "content",   "count",       "dblclick",  "diff_snapshot", "diff_url",     "download",    "drag",     "evaluate",
    "fill",      "focus",       "forward",   "geolocation",   "getattribute", "gettext",     "headers",  "hover",
    "innerhtml", "inputvalue",  "ischecked", "isenabled",     "isvisible",    "keyboard",    "launch",   "locale",
    "navigate",  "network",     "offline",   "open",          "pdf",          "permissions", "press",    "read",
    "reload",    "screenshot",  "scroll",    "select",        "snapshot",     "styles",      "tap",      "timezone",
    "title",     "type",        "uncheck",   "upload",        "url",          "useragent",   "viewport", "wait",
};

// Lowercases the entry and returns a hint for the first listed name that is a prefix of it or has
// it as a prefix. For example, "click_twice" gives " — did you mean `click`?". Array order decides
// which of several matches wins, and the result is empty when nothing matches.
std::string suggestion(std::string_view trimmed) {
    const std::string wanted = ascii_text::lower(trimmed);
    for (std::string_view name : kActions)
        if (name.starts_with(wanted) || std::string_view(wanted).starts_with(name))
            return fmt::format(" — did you mean `{}`?", name);
    return {};
}

}  // namespace

// Trims ASCII whitespace, refuses snapshot and then empty entries, and otherwise accepts only an
// exact, case-sensitive match in kActions. So "Click" is refused, although its suggestion offers
// `click`.
tl::expected<void, std::string> validate_browser_deny(std::string_view entry) {
    const std::string_view trimmed = ascii_text::trim(entry);
    // An agent recovers from a human hand-over through snapshot; denying it
    // would leave the browser refusing everything.
    if (trimmed == "snapshot")
        return tl::unexpected(
            std::string("`snapshot` cannot be denied: it is how an agent recovers after a human takes and hands back "
                        "browser control, so denying it would leave the browser permanently refusing every action "
                        "(fail-closed)."));
    // Entries made only of whitespace also end up here, because they trim to empty.
    if (trimmed.empty())
        return tl::unexpected(std::string("`[profile.X.browser] deny` contains an empty entry (fail-closed)"));
    for (std::string_view name : kActions)
        if (name == trimmed) return {};
    // Every continuation line of the message begins with this newline and indent.
    constexpr std::string_view indent = "\n           ";
    // The message quotes the entry as written, untrimmed, while the suggestion is built from the
    // trimmed text.
    return tl::unexpected(
        fmt::format("unknown browser action `{}` in `[profile.X.browser] deny`{}"
                    "{}An entry that matches no action denies nothing while the policy reads as if it did, "
                    "{}so it is refused here (fail-closed). Accepted names are the agent-browser verbs and "
                    "{}the families `cookies`, `credentials`, `state`, `storage`, `tab`, `trace`, `profiler`, "
                    "{}`react`, `recording` (a family covers its `name_*` members).",
                    entry, suggestion(trimmed), indent, indent, indent, indent));
}

}  // namespace kvo
