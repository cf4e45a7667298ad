// `tarn allow` on a cloned repository's tarn.toml: the new [run] net list is
// spliced into the user's text. The input is the file's text, then after
// each NUL byte one host the user asks to allow.
#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/edit.h"
#include "targets.h"
#include "base/toml_parse.h"

namespace tarn::fuzz {

namespace {

// The document without [run] net, and without a [run] that only held it.
toml::table without_run_net(toml::table document) {
    if (auto* run = document["run"].as_table()) {
        run->erase("net");
        if (run->empty()) document.erase("run");
    }
    return document;
}

bool holds_exactly(const toml::table& document, const std::vector<std::string>& hosts) {
    const auto* list = document["run"]["net"].as_array();
    if (list == nullptr || list->size() != hosts.size()) return false;
    for (std::size_t i = 0; i < hosts.size(); ++i)
        if (list->get(i)->value<std::string>() != hosts[i]) return false;
    return true;
}

}  // namespace

int allow_edit(const std::uint8_t* data, std::size_t size) {
    const auto parts = pieces(as_text(data, size), '\0');
    const std::vector<std::string> requested(parts.begin() + 1, parts.end());
    // The command refuses the whole request when one host is not one.
    const auto refused = [](const std::string& host) { return validate_host_pattern(host).has_value(); };
    if (std::any_of(requested.begin(), requested.end(), refused)) return 0;
    auto edit = RunNetEdit::open(std::string(parts.front()));
    if (!edit || edit->unrestricted()) return 0;

    std::vector<std::string> hosts = edit->hosts();
    hosts.insert(hosts.end(), requested.begin(), requested.end());
    const auto edited = parse_toml(edit->with_hosts(hosts));
    require(edited.has_value(), "the edited tarn.toml parses");
    require(holds_exactly(*edited, hosts), "the edited [run] net holds exactly the written list");
    require(without_run_net(*edited) == without_run_net(*parse_toml(parts.front())),
            "the edit changes nothing but [run] net");
    return 0;
}

}  // namespace tarn::fuzz
