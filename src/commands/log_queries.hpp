// Pages of the request log and the event log, newest first, with optional
// exact-match filters whose values are only ever bound as parameters.
#pragma once

#include "db/pool.hpp"
#include "observability/events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessary::commands {

struct Paging {
    std::uint32_t page = 1;        // 1-based; 0 reads as 1
    std::uint32_t page_size = 20;  // 0 reads as 1, above 200 as 200
};

struct RequestLogQuery {
    Paging paging;
    std::optional<std::string> virtual_model_name;
    std::optional<std::string> provider_id;
    std::optional<std::string> status;
    std::optional<std::string> subscription_id;
};

struct EventLogQuery {
    Paging paging;
    std::optional<observability::EventKind> kind;
    std::optional<observability::Severity> severity;
    std::optional<std::string> subscription_id;
};

inline constexpr std::array<std::pair<std::string_view, observability::EventKind>, 3> event_kind_names{{
    {"request", observability::EventKind::Request},
    {"subscription_state_change", observability::EventKind::SubscriptionStateChange},
    {"system_error", observability::EventKind::SystemError},
}};
inline constexpr std::array<std::pair<std::string_view, observability::Severity>, 3> severity_names{{
    {"info", observability::Severity::Info},
    {"warn", observability::Severity::Warn},
    {"error", observability::Severity::Error},
}};

// LIMIT and OFFSET of a page.
struct PageWindow {
    std::int64_t limit;
    std::int64_t offset;
};
PageWindow page_window(Paging paging);

// Without statistics SQLite answers a filtered page from the filter's index
// and sorts every match, even when most rows match. Walking the timestamp
// order instead reads about (offset + limit) * rows / matches rows; true when
// that is fewer than the matches.
bool prefer_timestamp_walk(std::int64_t table_rows, std::int64_t matches, PageWindow window);

// LogPage {items, total} of RequestLogItem.
boost::asio::awaitable<boost::json::object> request_log_page(db::Pool& pool, const RequestLogQuery& query);
// LogPage {items, total} of EventLogItem.
boost::asio::awaitable<boost::json::object> event_log_page(db::Pool& pool, const EventLogQuery& query);

// The statements of a request page, for plan checks.
struct RequestLogStatements {
    std::string count;
    std::string page;            // plan left to SQLite
    std::string timestamp_walk;  // plan kept in timestamp order
};
RequestLogStatements request_log_statements(const RequestLogQuery& query);

}  // namespace tessary::commands
