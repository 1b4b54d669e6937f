/*
 * Lets the operator read and replace the mode and the ordered subscription list of a virtual
 * model. An update is decoded from JSON, then checked in a plain function that throws at the call,
 * and only a fully checked Update enters the coroutine. There the writer's mutex is held across
 * the database transaction and the cache swap, so tables and cache change in the same order.
 * Listing reads just the cache.
 */
#include "commands/virtual_models.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "db/pool.hpp"

#include <SQLiteCpp/Transaction.h>

#include <boost/asio/this_coro.hpp>

#include <boost/json/object.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace tessary::commands {
namespace {

namespace json = boost::json;
using virtual_model::SchedulingMode;
using virtual_model::VirtualModel;

struct Update {
    VirtualModel vm;
    SchedulingMode mode;
    std::vector<std::string> ids;  // canonical, unique, in order
};

// Mode and bindings change together: a failure anywhere leaves both tables
// as they were, so the stored state never mixes a new mode with old bindings.
void store_update(SQLite::Database& db, const Update& u) {
    const std::string vm_name(virtual_model::name(u.vm));
    // Rolls back in its destructor unless commit is reached, which covers exceptions thrown by the
    // statements below.
    SQLite::Transaction tx(db);
    {
        auto& st = db::prepared(db,
                                "INSERT INTO virtual_model_config (virtual_model_name, mode) VALUES (?, ?) "
                                "ON CONFLICT(virtual_model_name) DO UPDATE SET mode = excluded.mode");
        st.bind(1, vm_name);
        st.bind(2, std::string(virtual_model::name(u.mode)));
        st.exec();
    }
    {
        // The list is replaced as a whole: ids [A, B] become rows at positions 0 and 1, and an
        // empty list leaves the virtual model with no bindings.
        auto& st = db::prepared(db, "DELETE FROM virtual_model_bindings WHERE virtual_model_name = ?");
        st.bind(1, vm_name);
        st.exec();
    }
    auto& insert = db::prepared(
        db, "INSERT INTO virtual_model_bindings (virtual_model_name, position, subscription_id) VALUES (?, ?, ?)");
    for (std::size_t i = 0; i < u.ids.size(); ++i) {
        // SQLite refuses to bind to a statement that has been stepped and not reset, so this is
        // needed from the second row on.
        insert.reset();
        insert.clearBindings();
        insert.bind(1, vm_name);
        insert.bind(2, static_cast<std::int64_t>(i));
        insert.bind(3, u.ids[i]);
        insert.exec();
    }
    tx.commit();
}

boost::asio::awaitable<void> run_update(app::AppState state, VirtualModelWriter& writer,
                                        std::unique_ptr<Update> u) {
    auto locking = writer.lock();
    // Named so that it lives to the end of the coroutine and covers the cache swap. If the store
    // throws, the cache keeps the old entry and the lock is released on unwinding.
    const auto guard = co_await std::move(locking);
    co_await state.db->run([&](SQLite::Database& db) { store_update(db, *u); });
    state.virtual_model_bindings_cache->replace(u->vm, u->mode, std::move(u->ids));
}

}  // namespace

UpdateVirtualModelInput read_update_input(const core::json::Record& record) {
    UpdateVirtualModelInput input;
    const auto mode = record.require<std::string>("mode");
    if (mode == "sequential") {
        input.mode = SchedulingMode::Sequential;
    } else if (mode == "round_robin") {
        input.mode = SchedulingMode::RoundRobin;
    } else {
        throw core::json::RecordError("mode: unknown variant `" + mode +
                                      "`, expected `sequential` or `round_robin`");
    }
    const auto ids = record.require<json::array>("subscription_ids");
    input.subscription_ids.reserve(ids.size());
    for (const auto& id : ids) {
        if (!id.is_string()) throw core::json::RecordError("subscription_ids: expected an array of strings");
        input.subscription_ids.emplace_back(id.get_string());
    }
    return input;
}

json::array list_virtual_models(const virtual_model::BindingCache& cache) {
    json::array out;
    for (const auto& b : cache.all()) {
        json::object view;
        view["name"] = virtual_model::name(b.virtual_model);
        view["mode"] = virtual_model::name(b.mode);
        json::array ids;
        for (const auto& id : b.subscription_ids) ids.emplace_back(id);
        view["subscription_ids"] = std::move(ids);
        out.push_back(std::move(view));
    }
    return out;
}

VirtualModel virtual_model_from_path(std::string_view name) {
    std::string_view rest = name;
    // Removed once at most; the error below quotes the name as it was given, prefix included.
    if (rest.starts_with("anthropic/")) rest.remove_prefix(std::string_view("anthropic/").size());
    const auto vm = virtual_model::parse_virtual_model(rest);
    if (!vm) throw core::AppError::unknown_virtual_model(std::string(name));
    return *vm;
}

boost::asio::awaitable<core::AsyncMutex::Guard> VirtualModelWriter::lock() {
    // The mutex needs an executor, which only the first caller has at hand.
    const auto ex = co_await boost::asio::this_coro::executor;
    // Later callers reuse the mutex made with the first caller's executor.
    std::call_once(created_, [&] { mutex_.emplace(ex); });
    auto locking = mutex_->lock();
    co_return co_await std::move(locking);
}

boost::asio::awaitable<void> update_virtual_model(const app::AppState& state, VirtualModelWriter& writer,
                                                  std::string name,
                                                  UpdateVirtualModelInput input) {
    auto u = std::make_unique<Update>();
    u->vm = virtual_model_from_path(name);
    u->mode = input.mode;

    std::vector<std::string> parsed;
    parsed.reserve(input.subscription_ids.size());
    for (const auto& text : input.subscription_ids) {
        try {
            parsed.push_back(core::parse_uuid(text));
        } catch (const std::invalid_argument& e) {
            throw core::AppError::bad_request(std::string("invalid uuid: ") + e.what());
        }
    }
    // Runs only after all ids have parsed, so a malformed id is reported ahead of an unknown one
    // whatever their order in the list.
    for (const auto& id : parsed) {
        if (!state.subscription_runtime->get(id)) throw core::AppError::subscription_not_found(id);
    }
    std::unordered_set<std::string> seen;
    for (auto& id : parsed) {
        // Works on the parsed text, so two spellings of one UUID count as duplicates. The first
        // position wins: [A, B, A] becomes [A, B]. The set keeps its own copy, so id can still be
        // moved.
        if (seen.insert(id).second) u->ids.push_back(std::move(id));
    }
    return run_update(state, writer, std::move(u));
}

}  // namespace tessary::commands
