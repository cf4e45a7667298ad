// The canonical TOML writer. Digests are taken over its text, so it keeps
// keys in the order they were given (TOML libraries sort them) and always
// writes one value the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace kvo::toml_writer {

class Value;
using Array = std::vector<Value>;
// Keys in insertion order.
using Table = std::vector<std::pair<std::string, Value>>;

class Value {
public:
    // Named constructors: an implicit one would let a string literal or a
    // small integer silently become a boolean.
    static Value text(std::string s) { return Value(std::move(s)); }
    static Value integer(std::uint64_t n) { return Value(n); }
    static Value boolean(bool b) { return Value(b); }
    static Value array(Array items) { return Value(std::move(items)); }
    static Value table(Table entries) { return Value(std::move(entries)); }

    using Data = std::variant<std::string, std::uint64_t, bool, Array, Table>;
    const Data& data() const { return data_; }

private:
    template <class T>
    explicit Value(T v) : data_(std::move(v)) {}
    Data data_;
};

// Writes a document. Top-level tables become [sections] and must follow every
// plain top-level key (anything else would change the key order); tables
// nested deeper are written inline. Fails, with a plain message, on text that
// is not valid UTF-8 and on integers beyond TOML's signed 64-bit range.
tl::expected<std::string, std::string> write(const Table& document);

// One TOML basic string with its quotes, or the same failure.
tl::expected<std::string, std::string> quote(std::string_view text);

// The inside of a TOML basic string: quotes, backslashes and every control
// character (C0, DEL and C1) escaped, so the file holds no raw control byte
// for a parser to refuse or a terminal to obey. The text is taken as it is.
std::string escape(std::string_view text);

}  // namespace kvo::toml_writer
