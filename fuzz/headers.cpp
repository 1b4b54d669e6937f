// Header reading: the session cookie, the forwarded scheme and host, the
// presented proxy token and the header helpers, over headers whose names and
// values the input chooses.
#include "http/message.hpp"
#include "proxy/middleware.hpp"
#include "web_api/access.hpp"
#include "support.hpp"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using namespace tessary;
using fuzz::check;

constexpr std::string_view known_names[] = {
    "cookie", "Cookie", "x-forwarded-proto", "x-scheme", "x-forwarded-host", "host",
    "authorization", "x-api-key", "content-type", "connection",
};

http::Headers headers_from(FuzzedDataProvider& input) {
    http::Headers headers;
    while (input.remaining_bytes() > 0) {
        std::string name = input.ConsumeBool() ? std::string(input.PickValueInArray(known_names))
                                               : input.ConsumeRandomLengthString(24);
        headers.add(std::move(name), input.ConsumeRandomLengthString(256));
    }
    return headers;
}

// The session id is one cookie's value: inside the header, no separator.
void check_cookie(const http::Headers& headers) {
    const auto id = web_api::session_cookie(headers);
    if (!id) return;
    const auto cookie = headers.get("cookie");
    check(cookie.has_value());
    check(id->data() >= cookie->data() && id->data() + id->size() <= cookie->data() + cookie->size());
    check(id->find(';') == std::string_view::npos);
}

void check_helpers(const http::Headers& headers) {
    for (const auto& [name, value] : headers) {
        check(http::iequals(name, name));
        check(headers.get(name).has_value());
        (void)http::is_valid_header_name(name);
        // A value fit for the wire is never one a credential could be read from
        // but rejected there: visible ASCII is a subset of the valid values.
        if (http::is_visible_ascii(value)) check(http::is_valid_header_value(value));
        if (const auto read = web_api::read_header(headers, name)) check(!read->empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto port = input.ConsumeIntegral<std::uint16_t>();
    auto headers = headers_from(input);
    check_cookie(headers);
    check_helpers(headers);
    (void)web_api::is_https_request(headers);
    (void)web_api::external_base_url(headers, port);
    if (const auto token = proxy::presented_token(headers)) check(!token->empty());
    headers.remove("cookie");
    check(!headers.contains("COOKIE"));
    return 0;
}
