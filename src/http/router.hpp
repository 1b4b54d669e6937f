// Exact-path routing with single-segment parameters (":id"), per-route and
// per-group middleware, automatic 405 with Allow, HEAD served by GET, and a
// catch-all for paths that match no route.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A middleware answers itself or calls `next` (the layers inside it).
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

class Router {
public:
    class Group {
    public:
        // `layers` wrap this method's handler only (first = innermost).
        Group& route(Method method, std::string_view pattern, Handler handler, std::vector<Middleware> layers = {});
        // Wraps every path of the group, its 405 answer included. A later
        // layer wraps the earlier ones, so the last added runs first.
        Group& layer(Middleware middleware);

    private:
        friend class Router;
        struct Route {
            Method method;
            std::string pattern;
            Handler handler;
        };
        std::vector<Route> routes_;
        std::vector<Middleware> layers_;
    };

    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Groups are composed when the router is finalised; their paths must not overlap.
    Group& group();
    // Answers requests whose path matches no route (default: 404, empty body).
    void fallback(Handler handler);

    // Composes groups and layers; called once before serving. Throws
    // std::logic_error on a path registered by two groups or a bad pattern.
    void finalize();

    // Routes one request. Handler exceptions propagate to the caller (the
    // server renders them).
    boost::asio::awaitable<Response> handle(Request& request) const;

private:
    struct Table;
    std::vector<std::unique_ptr<Group>> groups_;
    Handler fallback_;
    std::unique_ptr<Table> table_;
};

}  // namespace tessary::http
