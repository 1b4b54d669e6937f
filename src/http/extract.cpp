#include "http/extract.hpp"

#include "core/text.hpp"
#include "http/percent.hpp"

#include <charconv>

namespace tessary::http {
namespace {

constexpr std::string_view query_prefix = "Failed to deserialize query string: ";

std::string form_decode(std::string_view raw) {
    auto out = form_decode_component(raw);
    if (!out) throw Rejection(status::bad_request, std::string(query_prefix) + "invalid percent-encoding");
    if (!core::is_valid_utf8(*out)) throw Rejection(status::bad_request, std::string(query_prefix) + "invalid UTF-8");
    return std::move(*out);
}

template <class T>
std::optional<T> parse_number(std::optional<std::string_view> text, std::string_view key, std::string_view expected) {
    if (!text) return std::nullopt;
    T value{};
    const auto* first = text->data();
    const auto* last = first + text->size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (text->empty() || ec != std::errc{} || end != last) {
        throw Rejection(status::bad_request,
                        fmt::format("{}{}: invalid value `{}`, expected {}", query_prefix, key, *text, expected));
    }
    return value;
}

}  // namespace

bool has_json_content_type(const Request& request) {
    const auto header = request.headers.get("content-type");
    if (!header) return false;
    auto mime = core::trim(header->substr(0, header->find(';')));
    const auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    const auto type = mime.substr(0, slash);
    const auto subtype = mime.substr(slash + 1);
    if (!iequals(type, "application")) return false;
    return iequals(subtype, "json") ||
           (subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json"));
}

boost::json::value json_body(const Request& request) {
    if (!has_json_content_type(request)) {
        throw Rejection(status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
    }
    try {
        return core::json::parse_record(request.body);
    } catch (const core::json::SyntaxError& e) {
        throw Rejection(status::bad_request, std::string("Failed to parse the request body as JSON: ") + e.what());
    } catch (const core::json::RecordError& e) {
        throw Rejection(status::unprocessable_entity,
                        std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
    }
}

Query Query::parse(std::string_view raw) {
    Query q;
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        const auto item = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        auto key = form_decode(item.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string{} : form_decode(item.substr(eq + 1));
        q.pairs_.emplace_back(std::move(key), std::move(value));
    }
    return q;
}

std::optional<std::string_view> Query::get(std::string_view key) const {
    for (const auto& [k, v] : pairs_) {
        if (k == key) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::int64_t> Query::get_int(std::string_view key) const {
    return parse_number<std::int64_t>(get(key), key, "an integer");
}

std::optional<std::uint64_t> Query::get_uint(std::string_view key) const {
    return parse_number<std::uint64_t>(get(key), key, "a non-negative integer");
}

std::optional<bool> Query::get_bool(std::string_view key) const {
    const auto text = get(key);
    if (!text) return std::nullopt;
    if (*text == "true") return true;
    if (*text == "false") return false;
    throw Rejection(status::bad_request,
                    fmt::format("{}{}: invalid value `{}`, expected a boolean", query_prefix, key, *text));
}

Query query(const Request& request) { return Query::parse(request.query()); }

}  // namespace tessary::http
