// The intake of POST /v1/messages: any body is accepted with its string
// `model` or answered with a 400, never anything else.
#include "proxy/handler.hpp"
#include "support.hpp"

#include <boost/json/object.hpp>

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::Request request;
    request.method = http::Method::Post;
    request.target = "/v1/messages";
    request.headers.add("content-type", "application/json");
    request.body = fuzz::as_text(data, size);
    const auto result = proxy::read_messages_request(request);
    if (const auto* refused = std::get_if<http::Response>(&result)) {
        fuzz::check(refused->status == 400);
        return 0;
    }
    const auto& accepted = std::get<proxy::MessagesRequest>(result);
    const auto* model = accepted.body.as_object().if_contains("model");
    fuzz::check(model && model->is_string() && model->get_string() == accepted.model);
    return 0;
}
