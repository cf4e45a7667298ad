// Typed reading of a JSON object written by tarn. A missing member keeps its
// empty value; a member of the wrong type marks the whole object unusable,
// so a damaged or hostile record is never half-believed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn {

class JsonFields {
public:
    explicit JsonFields(const nlohmann::ordered_json& object) : object_(object), ok_(object.is_object()) {}

    void get(const char* key, std::string& out);
    void get(const char* key, bool& out);
    void get(const char* key, std::uint32_t& out);
    void get(const char* key, std::uint64_t& out);
    void get(const char* key, std::optional<std::string>& out);
    void get(const char* key, std::optional<std::uint64_t>& out);
    void get(const char* key, std::vector<std::string>& out);

    // The member, when present; nullptr otherwise.
    const nlohmann::ordered_json* member(const char* key) const;
    void reject() { ok_ = false; }
    bool ok() const { return ok_; }

private:
    const nlohmann::ordered_json& object_;
    bool ok_;
};

// Each item of an array read by `parse`; none when `array` is not an array
// or one item is not valid, and no items when it is absent (nullptr).
template <class T>
std::optional<std::vector<T>> parse_each(const nlohmann::ordered_json* array,
                                         std::optional<T> (*parse)(const nlohmann::ordered_json&)) {
    std::vector<T> items;
    if (array == nullptr) return items;
    if (!array->is_array()) return std::nullopt;
    for (const auto& item : *array) {
        auto parsed = parse(item);
        if (!parsed) return std::nullopt;
        items.push_back(std::move(*parsed));
    }
    return items;
}

}  // namespace tarn
