/*
 * Reads typed members of a JSON object into the caller's fields. Each get leaves its field
 * untouched when the key is absent and calls reject() when the member has the wrong type. member()
 * returns nullptr once ok_ is false, so after a failure every later get does nothing, and ok_
 * records whether all reads matched.
 */
#include "base/json_fields.h"

#include <limits>

namespace tarn {

using nlohmann::ordered_json;

const ordered_json* JsonFields::member(const char* key) const {
    if (!ok_) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

void JsonFields::get(const char* key, std::string& out) {
    const auto* m = member(key);
    if (m == nullptr) return;
    if (!m->is_string()) return reject();
    out = m->get<std::string>();
}

void JsonFields::get(const char* key, bool& out) {
    const auto* m = member(key);
    if (m == nullptr) return;
    if (!m->is_boolean()) return reject();
    out = m->get<bool>();
}

void JsonFields::get(const char* key, std::uint64_t& out) {
    const auto* m = member(key);
    if (m == nullptr) return;
    if (!m->is_number_unsigned()) return reject();
    out = m->get<std::uint64_t>();
}

void JsonFields::get(const char* key, std::uint32_t& out) {
    // Starting wide at the current value keeps out unchanged when the key is absent; a value above
    // 4294967295, such as 5000000000, is rejected.
    std::uint64_t wide = out;
    get(key, wide);
    if (wide > std::numeric_limits<std::uint32_t>::max()) return reject();
    out = static_cast<std::uint32_t>(wide);
}

void JsonFields::get(const char* key, std::optional<std::string>& out) {
    const auto* m = member(key);
    // A null counts as absent and leaves out as it was; any other non-string is rejected through
    // the string get.
    if (m == nullptr || m->is_null()) return;
    std::string value;
    get(key, value);
    // ok_ is checked because the string get may have rejected the member and left value empty.
    if (ok_) out = std::move(value);
}

void JsonFields::get(const char* key, std::optional<std::uint64_t>& out) {
    const auto* m = member(key);
    if (m == nullptr || m->is_null()) return;
    std::uint64_t value = 0;
    get(key, value);
    if (ok_) out = value;
}

void JsonFields::get(const char* key, std::vector<std::string>& out) {
    const auto* m = member(key);
    if (m == nullptr) return;
    if (!m->is_array()) return reject();
    // Items are collected in a local vector, so a rejected array leaves out untouched rather than
    // half filled.
    std::vector<std::string> items;
    for (const auto& item : *m) {
        if (!item.is_string()) return reject();
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
}

}  // namespace tarn
