// JSON conventions of the service: one writer for free-form values (object
// members in ascending byte order of their keys) and fixed records (declared
// order), numbers written the usual way ("0.7", not "7E-1"); a strict record
// parser that refuses a member given twice; typed member readers for records.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessary::core::json {

// The text is not JSON (or has something but whitespace after the value).
// what() names the position, e.g. "syntax error at line 1 column 7".
class SyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Valid JSON of the wrong shape: a member given twice, a wrong type, a number
// out of range, a missing required member. what() names the member.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Free-form parse: a member given twice keeps its last value. Throws SyntaxError.
boost::json::value parse(std::string_view text, boost::json::storage_ptr sp = {});

// Strict parse for records: SyntaxError for bad JSON, RecordError for a member
// given twice at any depth.
boost::json::value parse_record(std::string_view text, boost::json::storage_ptr sp = {});

enum class KeyOrder { Sorted, Declared };

// Appends the compact form of `v` to `out`.
void write(std::string& out, const boost::json::value& v, KeyOrder order);

// Compact, keys ascending: bodies sent upstream, error envelopes, event payloads.
std::string to_string(const boost::json::value& v);
// Compact, members in insertion (declared) order: views, pages, statistics.
std::string record_to_string(const boost::json::value& v);
// Two-space indented, declared order, ": " after keys, no trailing newline.
std::string to_pretty_string(const boost::json::value& v);

// Sorts object members by key at every depth, in place (for free-form values
// placed inside a declared-order record).
void sort_keys(boost::json::value& v);

// Typed access to the members of a record object. Unknown members are ignored.
// Every reader throws RecordError naming the member on a wrong type
// (null included) or a value out of the type's range.
class Record {
public:
    // Throws RecordError when `v` is not an object.
    explicit Record(const boost::json::value& v);

    bool has(std::string_view key) const;
    const boost::json::object& object() const { return *object_; }

    // Absent -> nullopt; present -> converted or RecordError.
    template <class T>
    std::optional<T> get(std::string_view key) const;
    // Absent or null -> nullopt; else converted or RecordError.
    template <class T>
    std::optional<T> get_nullable(std::string_view key) const;
    // Absent -> RecordError "missing field `key`".
    template <class T>
    T require(std::string_view key) const;

private:
    const boost::json::object* object_;
};

// Supported T for Record: bool, std::string, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int64_t, double, boost::json::value, boost::json::object,
// boost::json::array.
template <class T>
T convert(const boost::json::value& v, std::string_view key);

template <class T>
std::optional<T> Record::get(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end()) return std::nullopt;
    return convert<T>(it->value(), key);
}

template <class T>
std::optional<T> Record::get_nullable(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end() || it->value().is_null()) return std::nullopt;
    return convert<T>(it->value(), key);
}

template <class T>
T Record::require(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end()) throw RecordError("missing field `" + std::string(key) + "`");
    return convert<T>(it->value(), key);
}

}  // namespace tessary::core::json
