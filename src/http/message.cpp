#include "http/message.hpp"

#include "core/json.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>

namespace tessary::http {
namespace {

constexpr std::array<std::string_view, 8> method_names = {"GET",   "HEAD",    "POST", "PUT",
                                                          "PATCH", "DELETE", "OPTIONS", ""};

// RFC 9110 tchar, one entry per byte value: a plain table lookup per
// character (a header name is checked on every request and answer).
constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view method_name(Method m) { return method_names[static_cast<std::size_t>(m)]; }

Method parse_method(std::string_view name) {
    for (std::size_t i = 0; i + 1 < method_names.size(); ++i) {
        if (method_names[i] == name) return static_cast<Method>(i);
    }
    return Method::Other;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_valid_header_name(std::string_view name) {
    return !name.empty() &&
           std::ranges::all_of(name, [](char c) { return token_chars[static_cast<unsigned char>(c)]; });
}

std::string_view reason_phrase(unsigned status) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (reason == "<unknown-status>") return {};
    return {reason.data(), reason.size()};
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
    remove(name);
    entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

std::string_view Request::path() const {
    std::string_view t = target;
    // Absolute form (proxies): skip scheme and authority.
    if (const auto scheme = t.find("://"); !t.empty() && t.front() != '/' && scheme != std::string_view::npos) {
        const auto slash = t.find('/', scheme + 3);
        const auto question = t.find('?', scheme + 3);
        if (slash == std::string_view::npos || (question != std::string_view::npos && question < slash)) return "/";
        t.remove_prefix(slash);
    }
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    const std::string_view t = target;
    const auto question = t.find('?');
    return question == std::string_view::npos ? std::string_view{} : t.substr(question + 1);
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::json(unsigned status, const boost::json::value& value) {
    return json_text(status, core::json::to_string(value));
}

Response Response::json_record(unsigned status, const boost::json::value& value) {
    return json_text(status, core::json::record_to_string(value));
}

Response Response::json_text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

std::pair<Response, BodyWriter> Response::streaming(unsigned status, const boost::asio::any_io_executor& ex) {
    Response r;
    r.status = status;
    r.stream = std::make_shared<BodyChannel>(ex);
    BodyWriter writer{r.stream};
    return {std::move(r), std::move(writer)};
}

}  // namespace tessary::http
