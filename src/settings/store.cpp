#include "settings/store.hpp"

#include "core/blocking.hpp"

namespace tessary::settings {

SettingsStore::SettingsStore(const boost::asio::any_io_executor& ex, Settings initial, std::filesystem::path data_dir)
    : current_(std::make_shared<const Settings>(std::move(initial))), writer_(ex), data_dir_(std::move(data_dir)) {}

std::shared_ptr<const Settings> SettingsStore::snapshot() const {
    std::shared_lock lock(mutex_);
    return current_;
}

boost::asio::awaitable<Settings> SettingsStore::update(std::function<void(Settings&)> change) {
    auto guard = co_await writer_.lock();
    Settings next = *snapshot();
    change(next);
    co_await publish_and_save(next);
    co_return next;
}

boost::asio::awaitable<bool> SettingsStore::update_if(std::function<bool(Settings&)> change) {
    auto guard = co_await writer_.lock();
    Settings next = *snapshot();
    if (!change(next)) co_return false;
    co_await publish_and_save(next);
    co_return true;
}

boost::asio::awaitable<void> SettingsStore::publish_and_save(const Settings& next) {
    {
        std::unique_lock lock(mutex_);
        current_ = std::make_shared<const Settings>(next);
    }
    co_await core::run_blocking([&] { save(next, data_dir_); });
}

}  // namespace tessary::settings
