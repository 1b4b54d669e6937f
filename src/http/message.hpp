// Requests and responses as the router and handlers see them. Beast stays
// inside the server; these types are what the rest of the service builds on.
#pragma once

#include "http/body_stream.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options, Other };

std::string_view method_name(Method m);
Method parse_method(std::string_view name);

namespace status {
inline constexpr unsigned ok = 200;
inline constexpr unsigned no_content = 204;
inline constexpr unsigned temporary_redirect = 307;
inline constexpr unsigned bad_request = 400;
inline constexpr unsigned unauthorized = 401;
inline constexpr unsigned not_found = 404;
inline constexpr unsigned method_not_allowed = 405;
inline constexpr unsigned payload_too_large = 413;
inline constexpr unsigned unsupported_media_type = 415;
inline constexpr unsigned unprocessable_entity = 422;
inline constexpr unsigned internal_server_error = 500;
inline constexpr unsigned service_unavailable = 503;
}  // namespace status

// Case-insensitive names, order kept, repeated names allowed.
class Headers {
public:
    using Entry = std::pair<std::string, std::string>;

    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every header of that name.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    template <class Pred>
    void remove_if(Pred pred) {
        std::erase_if(entries_, pred);
    }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t n) { entries_.reserve(n); }

private:
    std::vector<Entry> entries_;
};

bool iequals(std::string_view a, std::string_view b);

// An RFC 9110 token, the only form a field name may take on the wire:
// ALPHA DIGIT and ! # $ % & ' * + - . ^ _ ` | ~, at least one.
bool is_valid_header_name(std::string_view name);

// Printable ASCII (space included) and tab only: the header values that
// credentials and identities are read from.
bool is_visible_ascii(std::string_view value);

// The standard reason phrase ("Bad Request"); empty for an unknown status.
std::string_view reason_phrase(unsigned status);

// A 2xx status.
constexpr bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// A value that can go on the wire: no CR, LF, NUL or other control byte but tab.
bool is_valid_header_value(std::string_view value);

struct Request {
    Method method = Method::Get;
    std::string method_text;  // as sent, for methods outside the enum
    std::string target;  // raw request target
    Headers headers;
    std::string body;
    unsigned version = 11;  // 10 or 11
    std::string remote_address;
    // Path parameters of the matched route, percent-decoded.
    std::vector<std::pair<std::string, std::string>> params;

    // Raw path of `target` without the query; raw query without '?'.
    std::string_view path() const;
    std::string_view query() const;
    std::string_view param(std::string_view name) const;
};

struct Response {
    unsigned status = status::ok;
    Headers headers;
    std::string body;
    // When set, the body is streamed from this channel (chunked encoding) and
    // `body` is ignored.
    std::shared_ptr<BodyChannel> stream;
    // With `stream`: the streamed body is exactly this many bytes. It goes out
    // with a content-length and no chunk framing, so a HEAD answer can carry
    // the length without producing the body.
    std::optional<std::uint64_t> stream_length;

    static Response text(unsigned status, std::string body);
    // Free-form JSON value: compact, keys ascending.
    static Response json(unsigned status, const boost::json::value& value);
    // Fixed record: compact, members in declared order.
    static Response json_record(unsigned status, const boost::json::value& value);
    // A body already serialised as JSON.
    static Response json_text(unsigned status, std::string body);
    static Response empty(unsigned status);
    // A streamed body: the caller keeps the writer and feeds it from a task.
    static std::pair<Response, BodyWriter> streaming(unsigned status, const boost::asio::any_io_executor& ex);
};

}  // namespace tessary::http
