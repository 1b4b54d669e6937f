#include "virtual_model/store.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"

#include <SQLiteCpp/Statement.h>

#include <stdexcept>

namespace tessary::virtual_model {

std::vector<VirtualModelBinding> load_bindings(SQLite::Database& db) {
    std::vector<VirtualModelBinding> out;
    out.reserve(all_virtual_models.size());
    for (VirtualModel vm : all_virtual_models) {
        const std::string vm_name(name(vm));
        VirtualModelBinding b;
        b.virtual_model = vm;

        auto& mode = db::prepared(db, "SELECT mode FROM virtual_model_config WHERE virtual_model_name = ?");
        mode.bind(1, vm_name);
        if (mode.executeStep() && !mode.getColumn(0).isNull()) b.mode = parse_mode(mode.getColumn(0).getString());

        auto& ids = db::prepared(
            db, "SELECT subscription_id FROM virtual_model_bindings WHERE virtual_model_name = ? ORDER BY position ASC");
        ids.bind(1, vm_name);
        while (ids.executeStep()) {
            try {
                b.subscription_ids.push_back(core::parse_uuid(ids.getColumn(0).getString()));
            } catch (const std::invalid_argument& e) {
                throw core::AppError::internal(std::string("invalid uuid in binding: ") + e.what());
            }
        }
        out.push_back(std::move(b));
    }
    return out;
}

boost::asio::awaitable<std::shared_ptr<BindingCache>> load_binding_cache(db::Pool& pool) {
    auto bindings = co_await pool.run([](SQLite::Database& db) { return load_bindings(db); });
    co_return std::make_shared<BindingCache>(std::move(bindings));
}

}  // namespace tessary::virtual_model
