// How failures become HTTP answers: extractor rejections (plain text),
// application errors (JSON body with code and message) and the Anthropic
// error envelope of the proxy routes.
#pragma once

#include "core/error.hpp"
#include "http/message.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tessary::http {

// Thrown by the input extractors before a handler's own logic runs; answered
// with `status` and a text/plain body.
class Rejection : public std::runtime_error {
public:
    Rejection(unsigned status, std::string text) : std::runtime_error(std::move(text)), status_(status) {}
    unsigned status() const noexcept { return status_; }

private:
    unsigned status_;
};

Response to_response(const core::AppError& error);
Response to_response(const Rejection& rejection);

// Renders whatever a handler threw: Rejection, AppError, or anything else as
// an internal AppError.
Response error_response(std::exception_ptr error);

// The Anthropic error envelope with Content-Type application/json.
Response anthropic_error_response(unsigned status, std::string_view error_type, std::string_view message);

// Plain-text texts of the extractor rejections.
inline constexpr std::string_view body_limit_text = "Failed to buffer the request body: length limit exceeded";

}  // namespace tessary::http
