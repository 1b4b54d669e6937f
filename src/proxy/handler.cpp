#include "proxy/handler.hpp"

#include "core/json.hpp"
#include "http/errors.hpp"
#include "proxy/messages.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <optional>

namespace tessary::proxy {

boost::asio::awaitable<http::Response> health_handler(http::Request&) {
    co_return http::Response::text(http::status::ok, "ok");
}

std::variant<MessagesRequest, http::Response> read_messages_request(http::Request& request) {
    const auto invalid = [](std::string message) {
        return http::anthropic_error_response(http::status::bad_request, "invalid_request_error", message);
    };
    std::optional<boost::json::value> parsed;
    try {
        // One arena per request: a coding agent's context is thousands of
        // small values, freed together when the request is done.
        parsed.emplace(
            core::json::parse(request.body, boost::json::make_shared_resource<boost::json::monotonic_resource>()));
    } catch (const core::json::SyntaxError& e) {
        return invalid(std::string(messages::json_parse_failed) + e.what());
    }
    const std::size_t body_size = request.body.size();
    // The parsed document is the one copy kept: a 30 MB context is not held twice.
    std::string().swap(request.body);
    // Move construction keeps the arena; assigning into a value of another
    // resource would copy the whole document.
    MessagesRequest accepted{
        .headers = {}, .model = {}, .body = std::move(*parsed), .stream = false, .body_size = body_size};
    const auto* object = accepted.body.if_object();
    const auto* model = object ? object->if_contains("model") : nullptr;
    if (!model || !model->is_string()) return invalid(std::string(messages::missing_model));
    accepted.model = std::string(model->as_string());
    const auto* stream = object->if_contains("stream");
    accepted.stream = stream && stream->is_bool() && stream->as_bool();
    accepted.headers = std::move(request.headers);
    return accepted;
}

}  // namespace tessary::proxy
