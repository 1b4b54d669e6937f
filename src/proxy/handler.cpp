#include "proxy/handler.hpp"

namespace tessary::proxy {

boost::asio::awaitable<http::Response> health_handler(http::Request&) {
    co_return http::Response::text(http::status::ok, "ok");
}

}  // namespace tessary::proxy
