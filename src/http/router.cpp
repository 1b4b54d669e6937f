#include "http/router.hpp"

#include "core/text.hpp"
#include "http/percent.hpp"

#include <stdexcept>
#include <unordered_map>

namespace tessary::http {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(path.substr(start));
            return segments;
        }
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

bool is_param(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

// Registered methods in order, HEAD listed right after GET.
std::string allow_header(const std::vector<std::pair<Method, Handler>>& methods) {
    std::string allow;
    bool has_head = false;
    for (const auto& [m, h] : methods) has_head = has_head || m == Method::Head;
    for (const auto& [m, h] : methods) {
        if (m == Method::Head) continue;
        if (!allow.empty()) allow += ',';
        allow += method_name(m);
        if (m == Method::Get) {
            allow += ",HEAD";
            has_head = false;
        }
    }
    if (has_head) allow += allow.empty() ? "HEAD" : ",HEAD";
    return allow;
}

}  // namespace

struct Router::Table {
    struct Entry {
        std::string pattern;
        std::vector<std::string> segments;  // literal text or ":name"
        bool has_params = false;
        std::vector<std::pair<Method, Handler>> methods;
        std::string allow;
        Handler dispatch;  // method dispatch wrapped by the group's layers
    };

    std::vector<std::unique_ptr<Entry>> entries;
    std::unordered_map<std::string, const Entry*, core::StringHash, std::equal_to<>> exact;  // literal patterns by path
    std::vector<const Entry*> with_params;

    // Matches decoded segments; fills params on success.
    static bool matches(const Entry& entry, const std::vector<std::string>& decoded, Request& request) {
        if (entry.segments.size() != decoded.size()) return false;
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            const auto& seg = entry.segments[i];
            if (is_param(seg)) {
                if (decoded[i].empty()) return false;
            } else if (seg != decoded[i]) {
                return false;
            }
        }
        request.params.clear();
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            if (is_param(entry.segments[i])) request.params.emplace_back(entry.segments[i].substr(1), decoded[i]);
        }
        return true;
    }

    const Entry* find(Request& request) const {
        const std::string_view path = request.path();
        const bool encoded = path.find('%') != std::string_view::npos;
        if (!encoded) {
            // The hot path: a literal route, no decoding needed.
            if (auto it = exact.find(path); it != exact.end()) return it->second;
            if (with_params.empty()) return nullptr;
        }
        std::vector<std::string> decoded;
        for (auto seg : split_segments(path)) decoded.push_back(percent_decode_segment(seg));
        const auto& candidates = encoded ? all() : with_params;
        for (const Entry* entry : candidates) {
            if (matches(*entry, decoded, request)) return entry;
        }
        return nullptr;
    }

    const std::vector<const Entry*>& all() const { return all_entries; }
    std::vector<const Entry*> all_entries;
};

Router::Group& Router::Group::route(Method method, std::string_view pattern, Handler handler,
                                    std::vector<Middleware> layers) {
    for (auto& mw : layers) {
        handler = [mw = std::move(mw), inner = std::move(handler)](Request& req) { return mw(req, inner); };
    }
    routes_.push_back(Route{method, std::string(pattern), std::move(handler)});
    return *this;
}

Router::Group& Router::Group::layer(Middleware middleware) {
    layers_.push_back(std::move(middleware));
    return *this;
}

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router::Group& Router::group() {
    groups_.push_back(std::make_unique<Group>());
    return *groups_.back();
}

void Router::fallback(Handler handler) { fallback_ = std::move(handler); }

void Router::finalize() {
    auto table = std::make_unique<Table>();
    std::unordered_map<std::string, Table::Entry*> by_pattern;
    for (const auto& group : groups_) {
        std::unordered_map<std::string, Table::Entry*> own;
        for (const auto& route : group->routes_) {
            if (route.pattern.empty() || route.pattern.front() != '/') {
                throw std::logic_error("route pattern must start with '/': " + route.pattern);
            }
            auto& entry = own[route.pattern];
            if (!entry) {
                if (by_pattern.contains(route.pattern)) {
                    throw std::logic_error("route registered by two groups: " + route.pattern);
                }
                table->entries.push_back(std::make_unique<Table::Entry>());
                entry = table->entries.back().get();
                entry->pattern = route.pattern;
                for (auto seg : split_segments(route.pattern)) {
                    entry->segments.emplace_back(seg);
                    entry->has_params = entry->has_params || is_param(seg);
                }
            }
            for (const auto& [m, h] : entry->methods) {
                if (m == route.method) {
                    throw std::logic_error("route registered twice: " + std::string(method_name(m)) + " " +
                                           route.pattern);
                }
            }
            entry->methods.emplace_back(route.method, route.handler);
        }
        for (auto& [pattern, entry] : own) {
            entry->allow = allow_header(entry->methods);
            const Table::Entry* self = entry;
            Handler dispatch = [self](Request& req) -> boost::asio::awaitable<Response> {
                const Handler* get = nullptr;
                for (const auto& [m, h] : self->methods) {
                    if (m == req.method) co_return co_await h(req);
                    if (m == Method::Get) get = &h;
                }
                // HEAD is answered by GET; the server leaves the body out.
                if (req.method == Method::Head && get) co_return co_await (*get)(req);
                Response r = Response::empty(status::method_not_allowed);
                r.headers.add("allow", self->allow);
                co_return r;
            };
            for (const auto& mw : group->layers_) {
                dispatch = [mw, inner = std::move(dispatch)](Request& req) { return mw(req, inner); };
            }
            entry->dispatch = std::move(dispatch);
            by_pattern.emplace(pattern, entry);
        }
    }
    for (const auto& entry : table->entries) {
        table->all_entries.push_back(entry.get());
        if (entry->has_params) {
            table->with_params.push_back(entry.get());
        } else {
            table->exact.emplace(entry->pattern, entry.get());
        }
    }
    // Literal routes win over parameter routes of the same shape.
    std::stable_sort(table->all_entries.begin(), table->all_entries.end(),
                     [](const Table::Entry* a, const Table::Entry* b) { return !a->has_params && b->has_params; });
    table_ = std::move(table);
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
    if (table_) {
        if (const auto* entry = table_->find(request)) co_return co_await entry->dispatch(request);
    }
    if (fallback_) co_return co_await fallback_(request);
    co_return Response::empty(status::not_found);
}

}  // namespace tessary::http
