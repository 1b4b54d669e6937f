/*
 * Tests the paged request and event logs at three levels: the pure paging helpers, the page
 * functions run on a seeded database, and the HTTP routes with their query parsing. Seeded rows
 * follow simple arithmetic, so expected totals can be worked out by hand. Some rows hold text or
 * types that the service would not expect, to pin down how they are filtered and shown. One test
 * reads SQLite's query plans to hold the statements to their indexes.
 */
#include "commands/log_queries.hpp"

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Cases name only the members they set (GCC 12 then also takes an omitted
// std::optional member for uninitialized).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessary::commands {
namespace {

namespace json = boost::json;

const std::string token = "00112233445566778899aabbccddeeff";

// Gives each test a fresh service and database. The helpers write rows with plain SQL, then read
// them either through the page functions or through an authenticated GET.
class LogQueries : public ::testing::Test {
protected:
    // Declared before app, which runs on this directory and so has to be destroyed first. The
    // seeded timestamps are tiny, and a clean-up by age would take such rows for very old ones.
    std::unique_ptr<testing::TempDir> data = testing::data_dir_keeping_every_row();
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", token}}, data->path()};
    testing::HttpClient client{app.port()};

    // The SQL is captured by reference and run with run_sync, so the rows are in place when this
    // returns.
    void exec(const std::string& sql) {
        app.state().db->run_sync([&sql](SQLite::Database& db) { db.exec(sql); });
    }

    // r001..r205 at timestamps 1001..1205: model-opus when i is even, status
    // "error" when i is a multiple of 5, subscription sub-<i % 3>. Three
    // older rows hold awkward status and provider texts.
    void seed_requests() {
        // For example, r205 is odd, a multiple of 5 and leaves 1 when divided by 3: model-haiku,
        // error, sub-1.
        exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
             "INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id, "
             "real_model_name, is_streaming, status) SELECT printf('r%03d', i), 1000 + i, "
             "CASE i % 2 WHEN 0 THEN 'model-opus' ELSE 'model-haiku' END, 'sub-' || (i % 3), 'zhipu', 'cn', "
             "'glm', i % 2, CASE i % 5 WHEN 0 THEN 'error' ELSE 'success' END FROM n");
        // Doubled quotes are SQL escapes, so q1 stores it's and q3 stores ' OR '1'='1. Timestamps
        // 10 to 12 place these rows after all the others when the newest come first.
        exec("INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id, "
             "real_model_name, is_streaming, status) VALUES "
             "('q1', 10, 'model-opus', 's', '50%', 'e', 'm', 0, 'it''s'), "
             "('q2', 11, 'model-opus', 's', '5', 'e', 'm', 0, ''), "
             "('q3', 12, 'model-opus', 's', 'p', 'e', 'm', 0, ''' OR ''1''=''1')");
    }

    void seed_events() {
        // e1 has its payload members out of alphabetical order, e3 holds text that is not JSON, e4
        // has a kind and a severity outside the known names, and e5 has an empty payload instead
        // of NULL.
        exec("INSERT INTO events (id, timestamp, kind, severity, subscription_id, request_id, summary, payload) VALUES "
             "('e1', 1, 'request', 'info', 'S1', 'R1', 'ok', '{\"b\":1,\"a\":{\"d\":2,\"c\":3}}'), "
             "('e2', 2, 'subscription_state_change', 'warn', 'S1', NULL, 'healthy -> rate_limited', NULL), "
             "('e3', 3, 'system_error', 'error', NULL, NULL, 'all failed', 'not json'), "
             "('e4', 4, 'legacy_kind', 'fatal', 'S2', NULL, 'old', '[1,2]'), "
             "('e5', 5, 'request', 'error', 'S2', 'R5', 'failed', '')");
    }

    // Calls the page function directly, without the route, so a case can set members that never
    // pass through query parsing.
    json::object request_page(const RequestLogQuery& query) {
        return app.loop().run(request_log_page(*app.state().db, query));
    }
    json::object event_page(const EventLogQuery& query) { return app.loop().run(event_log_page(*app.state().db, query)); }

    static std::vector<std::string> ids(const json::object& page) {
        std::vector<std::string> out;
        for (const auto& item : page.at("items").as_array()) out.emplace_back(item.at("id").as_string());
        return out;
    }

    testing::HttpResponse get(const std::string& target) { return client.get(target, {{"x-api-key", token}}); }
};

// The size is held to 1 to 200 and page 0 counts as page 1. The offset is (page - 1) times the
// clamped size: page 2 with size 0 gives limit 1 and offset 1.
TEST(LogPaging, WindowClampsSizeAndPage) {
    struct Case {
        Paging paging;
        std::int64_t limit;
        std::int64_t offset;
    };
    // The last case multiplies 200 by 4294967294, which is 858993458800 and does not fit 32 bits,
    // so the offset has to be computed in 64.
    const Case cases[] = {
        {{1, 20}, 20, 0},   {{0, 20}, 20, 0},      {{3, 20}, 20, 40},
        {{1, 0}, 1, 0},     {{2, 0}, 1, 1},        {{1, 500}, 200, 0},
        {{2, 200}, 200, 200}, {{UINT32_MAX, UINT32_MAX}, 200, 200 * std::int64_t{UINT32_MAX - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.paging.page) + "/" + std::to_string(c.paging.page_size));
        const auto window = page_window(c.paging);
        EXPECT_EQ(window.limit, c.limit);
        EXPECT_EQ(window.offset, c.offset);
    }
}

// Checks the choice between walking the rows by timestamp until the page is full and collecting
// the matches first. The walk pays off when matches are frequent and the page is near the start.
TEST(LogPaging, WalksTheTimestampOrderWhenMatchesAreDenseEnough) {
    struct Case {
        const char* name;
        std::int64_t rows;
        std::int64_t matches;
        PageWindow window;
        bool walk;
    };
    // A walk reads about (offset + limit) * rows / matches rows. With one match in ten, the first
    // page takes about 200 reads against 100000 matches; at offset 20000 it takes about 200200,
    // more than there are matches. With 1000 matches in a million rows, even the first page needs
    // about 20000. No match must answer false without dividing by zero.
    const Case cases[] = {
        {"nine in ten rows match", 1'000'000, 900'000, {20, 0}, true},
        {"one in ten rows match", 1'000'000, 100'000, {20, 0}, true},
        {"a deep page of the same", 1'000'000, 100'000, {20, 20'000}, false},
        {"few matches", 1'000'000, 1'000, {20, 0}, false},
        {"no match", 1'000'000, 0, {20, 0}, false},
        {"every row matches", 50, 50, {20, 20}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prefer_timestamp_walk(c.rows, c.matches, c.window), c.walk);
    }
}

// Runs filters and page windows over the seeded rows; total counts all matches whatever the
// window, while items holds just the page.
TEST_F(LogQueries, RequestPagesAreNewestFirstWithExactFilters) {
    seed_requests();
    struct Case {
        const char* name;
        RequestLogQuery query;
        std::int64_t total;
        std::size_t count;
        std::vector<std::string> first;  // leading ids of the page
    };
    // The totals follow from the seed. All rows are 205 + 3 = 208, and errors are 205 / 5 = 41.
    // Opus with error means multiples of 10, so 20. All four filters leave the 34 multiples of 6
    // less the 6 multiples of 30, which is 28; that is why r180 is missing between r186 and r174.
    // Page 70 of size 3 starts at offset 207 and holds just the oldest row.
    const Case cases[] = {
        {"defaults: the 20 newest", {}, 208, 20, {"r205", "r204"}},
        {"page_size 0 reads as 1", {.paging = {1, 0}}, 208, 1, {"r205"}},
        {"page_size 500 reads as 200", {.paging = {1, 500}}, 208, 200, {"r205"}},
        {"page 0 is page 1", {.paging = {0, 3}}, 208, 3, {"r205", "r204", "r203"}},
        {"page 2", {.paging = {2, 3}}, 208, 3, {"r202", "r201", "r200"}},
        {"last partial page", {.paging = {70, 3}}, 208, 1, {"q1"}},
        {"beyond the end", {.paging = {71, 3}}, 208, 0, {}},
        {"status", {.status = "error"}, 41, 20, {"r205", "r200", "r195"}},
        {"empty status matches only the empty text", {.status = ""}, 1, 1, {"q2"}},
        {"a quote is a plain character", {.status = "it's"}, 1, 1, {"q1"}},
        {"an injection attempt is just text", {.status = "' OR '1'='1"}, 1, 1, {"q3"}},
        {"percent is no wildcard", {.provider_id = "5%"}, 0, 0, {}},
        {"percent matched exactly", {.provider_id = "50%"}, 1, 1, {"q1"}},
        {"unknown value", {.virtual_model_name = "model-sonnet"}, 0, 0, {}},
        {"model and status", {.virtual_model_name = "model-opus", .status = "error"}, 20, 20, {"r200", "r190"}},
        {"subscription", {.subscription_id = "sub-1"}, 69, 20, {"r205", "r202"}},
        {"all four",
         {.virtual_model_name = "model-opus", .provider_id = "zhipu", .status = "success", .subscription_id = "sub-0"},
         28, 20, {"r204", "r198", "r192", "r186", "r174"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = request_page(c.query);
        EXPECT_EQ(page.at("total").as_int64(), c.total);
        const auto got = ids(page);
        // An assertion and not an expectation, because the next line takes the leading ids by
        // iterator and would run past the end of a page that is too short.
        ASSERT_EQ(got.size(), c.count);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(c.first.size())), c.first);
    }
    EXPECT_EQ(request_page({}).at("total").as_int64(), 208) << "the table survives every filter text";
}

// Guards speed rather than results: a changed statement or index could still return the right rows
// while reading the whole table.
TEST_F(LogQueries, RequestPagePlansUseTheIndexes) {
    const auto plan = [&](const std::string& sql) {
        return app.state().db->run_sync([&sql](SQLite::Database& db) {
            SQLite::Statement st(db, "EXPLAIN QUERY PLAN " + sql);
            std::string out;
            while (st.executeStep()) out += st.getColumn(3).getString() + "\n";
            // Column 3 of EXPLAIN QUERY PLAN is the readable detail text; the steps are joined so
            // that a case can search the whole plan.
            return out;
        });
    };
    // The three texts are fragments to be found in the plans of the count, the ordinary page and
    // the timestamp walk.
    struct Case {
        const char* name;
        RequestLogQuery query;
        const char* count;
        const char* page;
        const char* walk;
    };
    // With two filters the planner may pick either index, so the count and page texts stop at
    // idx_. The walk is pinned down more tightly: it follows idx_timestamp, or the model index
    // when a model is given, because that index can deliver the rows in time order too.
    const Case cases[] = {
        {"no filter", {}, "idx_", "SCAN requests USING INDEX idx_timestamp", "SCAN requests USING INDEX idx_timestamp"},
        {"model", {.virtual_model_name = "model-opus"}, "USING COVERING INDEX idx_virtual_model_ts",
         "USING INDEX idx_virtual_model_ts (virtual_model_name=?)",
         "USING INDEX idx_virtual_model_ts (virtual_model_name=?)"},
        {"status", {.status = "error"}, "USING COVERING INDEX idx_status (status=?)",
         "USING INDEX idx_status (status=?)", "SCAN requests USING INDEX idx_timestamp"},
        {"subscription and status", {.status = "error", .subscription_id = "s"}, "USING INDEX idx_",
         "USING INDEX idx_", "SCAN requests USING INDEX idx_timestamp"},
        {"model and status", {.virtual_model_name = "model-opus", .status = "error"}, "USING INDEX idx_",
         "USING INDEX idx_", "USING INDEX idx_virtual_model_ts (virtual_model_name=?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto statements = request_log_statements(c.query);
        const auto count = plan(statements.count);
        const auto page = plan(statements.page);
        const auto walk = plan(statements.timestamp_walk);
        EXPECT_NE(count.find(c.count), std::string::npos) << count;
        EXPECT_NE(page.find(c.page), std::string::npos) << page;
        EXPECT_NE(walk.find(c.walk), std::string::npos) << walk;
        // SQLite reports a sort as a temporary B-tree. A sort would have to read all matches
        // before the first row comes out, and the walk exists to stop early.
        EXPECT_EQ(walk.find("TEMP B-TREE"), std::string::npos) << "the walk needs no sort: " << walk;
        // In SQLite a unary plus before a column keeps that term from using an index. The count
        // must not carry one, so that the planner stays free to choose.
        EXPECT_EQ(statements.count.find('+'), std::string::npos) << statements.count;
    }
}

TEST_F(LogQueries, RequestItemsKeepTheirMemberOrderAndReadDamagedRowsLeniently) {
    // SQLite column types are affinities, so the odd row can hold text, a blob or a fraction where
    // numbers or text belong. On reading, the timestamp soon becomes 0, the blob an empty text,
    // yes becomes false, and abc and 1.5 become null. One damaged row must not make the page fail.
    exec("INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id, "
         "real_model_name, response_model_name, is_streaming, status, http_status, ttft_ms, total_latency_ms, "
         "upstream_input_tokens, upstream_output_tokens, upstream_cache_creation, upstream_cache_read, retry_count, "
         "error_message, upstream_response_body) VALUES "
         "('full', 2000, 'model-opus', 'sub', 'zhipu', 'cn', 'glm-4.6', 'glm-4.6-0910', 1, 'error', 429, 40, 1500, "
         "10, 20, 3, 4, 1, 'rate limited', '{\"error\":\"slow down\"}'), "
         "('odd', 'soon', 'model-haiku', X'00', 'p', 'e', 'm', NULL, 'yes', 'success', 'abc', NULL, 1.5, "
         "NULL, NULL, NULL, NULL, 0, NULL, NULL)");
    // The JSON is compared as text, which fixes the order of the members as well as their values.
    // ttft_ms and retry_count are stored in the full row but are not part of an item.
    EXPECT_EQ(core::json::record_to_string(json::value(request_page({}))),
              // Text sorts above every number, so the damaged timestamp comes first.
              R"({"items":[{"id":"odd","timestamp":0,"virtual_model_name":"model-haiku","subscription_id":"","provider_id":"p",)"
              R"("endpoint_id":"e","real_model_name":"m","response_model_name":null,"is_streaming":false,)"
              R"("status":"success","http_status":null,"total_latency_ms":null,"input_tokens":null,)"
              R"("output_tokens":null,"cache_creation_tokens":null,"cache_read_tokens":null,"error_message":null,)"
              R"("upstream_response_body":null},)"
              R"({"id":"full","timestamp":2000,"virtual_model_name":"model-opus","subscription_id":"sub",)"
              R"("provider_id":"zhipu","endpoint_id":"cn","real_model_name":"glm-4.6",)"
              R"("response_model_name":"glm-4.6-0910","is_streaming":true,"status":"error","http_status":429,)"
              R"("total_latency_ms":1500,"input_tokens":10,"output_tokens":20,"cache_creation_tokens":3,)"
              R"("cache_read_tokens":4,"error_message":"rate limited",)"
              R"("upstream_response_body":"{\"error\":\"slow down\"}"}],"total":2})");
}

TEST_F(LogQueries, EventPagesFilterOnStoredTextAndReadUnknownValuesAsTheCatchAll) {
    seed_events();
    // The unknown kind and severity of e4 are shown as system_error and error. Payloads that do
    // not parse, in e3 and e5, are shown as null, and the members of e1's payload come out sorted
    // at both levels.
    EXPECT_EQ(core::json::record_to_string(json::value(event_page({}))),
              R"({"items":[)"
              R"({"id":"e5","timestamp":5,"kind":"request","severity":"error","subscription_id":"S2",)"
              R"("request_id":"R5","summary":"failed","payload":null},)"
              R"({"id":"e4","timestamp":4,"kind":"system_error","severity":"error","subscription_id":"S2",)"
              R"("request_id":null,"summary":"old","payload":[1,2]},)"
              R"({"id":"e3","timestamp":3,"kind":"system_error","severity":"error","subscription_id":null,)"
              R"("request_id":null,"summary":"all failed","payload":null},)"
              R"({"id":"e2","timestamp":2,"kind":"subscription_state_change","severity":"warn",)"
              R"("subscription_id":"S1","request_id":null,"summary":"healthy -> rate_limited","payload":null},)"
              R"({"id":"e1","timestamp":1,"kind":"request","severity":"info","subscription_id":"S1",)"
              R"("request_id":"R1","summary":"ok","payload":{"a":{"c":3,"d":2},"b":1}}],"total":5})");

    using observability::EventKind;
    using observability::Severity;
    struct Case {
        const char* name;
        EventLogQuery query;
        std::vector<std::string> ids;
    };
    // Filters compare the stored text, not the value shown: e4 is displayed as system_error with
    // severity error, yet neither filter finds it. An empty subscription filter is a real
    // comparison with an empty text, which NULL in e3 does not satisfy.
    const Case cases[] = {
        {"system_error matches only that stored text", {.kind = EventKind::SystemError}, {"e3"}},
        {"kind", {.kind = EventKind::Request}, {"e5", "e1"}},
        {"severity error leaves the unknown severity out", {.severity = Severity::Error}, {"e5", "e3"}},
        {"subscription", {.subscription_id = "S2"}, {"e5", "e4"}},
        {"empty subscription never matches NULL", {.subscription_id = ""}, {}},
        {"three filters", {.kind = EventKind::Request, .severity = Severity::Error, .subscription_id = "S2"}, {"e5"}},
        {"second page of two", {.paging = {2, 2}}, {"e3", "e2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = event_page(c.query);
        EXPECT_EQ(ids(page), c.ids);
        // On the first page these cases fit completely, so the total equals the number of ids. The
        // second-page case shows 2 of 5 events and is left out.
        if (c.query.paging.page == 1) {
            EXPECT_EQ(page.at("total").as_int64(), static_cast<std::int64_t>(c.ids.size()));
        }
    }
}

// Goes through HTTP to cover what the page functions do not see: decoding of the query string,
// refusal of bad members and the access check.
TEST_F(LogQueries, RoutesAnswerPagesAndRefuseBadMembers) {
    seed_requests();
    seed_events();
    // The member other is not known to the route and is ignored, not refused.
    const auto requests = get("/api/requests?page_size=2&status=error&virtual_model_name=model-opus&other=1");
    EXPECT_EQ(requests.status, 200u);
    const auto request_page = core::json::parse(requests.body).as_object();
    EXPECT_EQ(ids(request_page), (std::vector<std::string>{"r200", "r190"}));
    EXPECT_EQ(request_page.at("total").as_int64(), 20);

    const auto events = get("/api/events?kind=request&severity=info&page=1");
    EXPECT_EQ(events.status, 200u);
    EXPECT_EQ(ids(core::json::parse(events.body).as_object()), (std::vector<std::string>{"e1"}));

    // The %27 must be decoded to a quote before it reaches the filter, or q1 would not be found.
    EXPECT_EQ(get("/api/requests?status=it%27s").body.find(R"("id":"q1")") != std::string::npos, true);
    // This is the largest 32-bit value: it is accepted and then clamped to 200. One more is
    // refused in the cases below.
    EXPECT_EQ(core::json::parse(get("/api/requests?page_size=4294967295").body).at("items").as_array().size(), 200u);

    const std::string prefix = "Failed to deserialize query string: ";
    struct Case {
        std::string target;
        std::string body;
    };
    // A present but empty kind or page_size is refused and does not count as absent. Numbers have
    // two messages: one for text that is not a non-negative integer, another for an integer too
    // large for 32 bits.
    const Case cases[] = {
        {"/api/events?kind=bogus",
         prefix + "kind: unknown variant `bogus`, expected one of `request`, `subscription_state_change`, `system_error`"},
        {"/api/events?kind=", prefix + "kind: unknown variant ``, expected one of `request`, `subscription_state_change`, `system_error`"},
        {"/api/events?severity=fatal", prefix + "severity: unknown variant `fatal`, expected one of `info`, `warn`, `error`"},
        {"/api/requests?page=-1", prefix + "page: invalid value `-1`, expected a non-negative integer"},
        {"/api/requests?page=abc", prefix + "page: invalid value `abc`, expected a non-negative integer"},
        {"/api/events?page_size=", prefix + "page_size: invalid value ``, expected a non-negative integer"},
        {"/api/requests?page_size=4294967296",
         prefix + "page_size: invalid value `4294967296`, expected an unsigned 32-bit integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = get(c.target);
        EXPECT_EQ(answer.status, 400u);
        // The refusal is plain text and compared in full, so the list of accepted names and its
        // order are fixed as well.
        EXPECT_EQ(answer.body, c.body);
    }
    // These calls use the client directly, because the fixture's get would add the x-api-key
    // header.
    EXPECT_EQ(client.get("/api/requests").status, 401u);
    EXPECT_EQ(client.get("/api/events").status, 401u);
}

}  // namespace
}  // namespace tessary::commands
