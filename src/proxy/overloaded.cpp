#include "proxy/overloaded.hpp"

#include "http/errors.hpp"
#include "proxy/messages.hpp"

namespace tessary::proxy {

std::string overloaded_message(virtual_model::VirtualModel vm, std::span<const std::string> details) {
    std::string out = messages::overloaded_head(virtual_model::name(vm));
    if (details.empty()) {
        out += messages::nothing_bound;
        return out;
    }
    for (std::size_t i = 0; i < details.size(); ++i) {
        if (i > 0) out += '\n';
        out += details[i];
    }
    return out;
}

http::Response overloaded_response(virtual_model::VirtualModel vm, std::span<const std::string> details) {
    return http::anthropic_error_response(http::status::service_unavailable, "overloaded_error",
                                          overloaded_message(vm, details));
}

}  // namespace tessary::proxy
