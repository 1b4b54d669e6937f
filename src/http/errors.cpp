#include "http/errors.hpp"

#include "core/json.hpp"

namespace tessary::http {

Response to_response(const core::AppError& error) {
    return Response::json_text(error.status(), core::app_error_body(error));
}

Response to_response(const Rejection& rejection) { return Response::text(rejection.status(), rejection.what()); }

Response error_response(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Rejection& r) {
        return to_response(r);
    } catch (...) {
        return to_response(core::to_app_error(std::current_exception()));
    }
}

Response anthropic_error_response(unsigned status, std::string_view error_type, std::string_view message) {
    return Response::json(status, core::anthropic_error_body(error_type, message));
}

}  // namespace tessary::http
