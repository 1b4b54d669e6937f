// The current settings record shared by every request. Readers take an
// immutable snapshot (a pointer copy under a short lock); writers are
// serialised by an async mutex held across the file save, so saves never
// overlap and the file always matches the last completed change.
#pragma once

#include "core/async_mutex.hpp"
#include "settings/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>

namespace tessary::settings {

class SettingsStore {
public:
    SettingsStore(const boost::asio::any_io_executor& ex, Settings initial, std::filesystem::path data_dir);

    std::shared_ptr<const Settings> snapshot() const;

    // Applies `change`, publishes the result, then saves it on the blocking
    // pool. A failed save throws core::AppError (Io); the change stays in
    // memory. Returns the record as saved.
    boost::asio::awaitable<Settings> update(std::function<void(Settings&)> change);
    // The same, except that a `change` returning false leaves the record and
    // the file untouched. Returns whether the change was applied.
    boost::asio::awaitable<bool> update_if(std::function<bool(Settings&)> change);

private:
    // Publishes `next` and saves it; the caller holds `writer_`.
    boost::asio::awaitable<void> publish_and_save(const Settings& next);

    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Settings> current_;
    core::AsyncMutex writer_;
    std::filesystem::path data_dir_;
};

}  // namespace tessary::settings
