// Extractors for handler inputs. Each throws Rejection with the plain-text
// answer the router sends before the handler's own logic runs.
#pragma once

#include "core/json.hpp"
#include "http/errors.hpp"
#include "http/message.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::http {

// Content-Type application/json or application/<x>+json (parameters allowed).
bool has_json_content_type(const Request& request);

// The body as a strict JSON value: 415 without a JSON content type, 400 when
// it is not JSON, 422 when a member is given twice.
boost::json::value json_body(const Request& request);

// Reads the body as a record: `read` maps it to T and may throw
// core::json::RecordError, which becomes the 422 answer.
template <class F>
auto json_record(const Request& request, F&& read) -> decltype(read(std::declval<const core::json::Record&>())) {
    const auto value = json_body(request);
    try {
        return read(core::json::Record(value));
    } catch (const core::json::RecordError& e) {
        throw Rejection(status::unprocessable_entity,
                        std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
    }
}

// A parsed query string (form encoding: '+' is a space). Typed getters throw
// the 400 rejection naming the key.
class Query {
public:
    // Throws the 400 rejection on a malformed escape or invalid UTF-8.
    static Query parse(std::string_view raw);

    std::optional<std::string_view> get(std::string_view key) const;
    std::optional<std::int64_t> get_int(std::string_view key) const;
    std::optional<std::uint64_t> get_uint(std::string_view key) const;
    std::optional<bool> get_bool(std::string_view key) const;
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

Query query(const Request& request);

}  // namespace tessary::http
