// The outbound connections of one event loop: idle keep-alive connections by
// route, reused last-in first-out and closed after a minute unused, and the
// TLS contexts. Only its own loop touches it.
#pragma once

#include "http/client_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary::http {

class ClientPool : public std::enable_shared_from_this<ClientPool> {
public:
    explicit ClientPool(const boost::asio::any_io_executor& executor);
    ~ClientPool();

    const boost::asio::any_io_executor& executor() const { return executor_; }
    // True on the thread that runs this pool's loop.
    bool on_loop() const;

    // The most recently parked idle connection for `key`, if any.
    std::shared_ptr<ClientConnection> take_idle(const std::string& key);
    // Parks a connection whose last answer was read to the end.
    void park(std::shared_ptr<ClientConnection> connection);
    // The TLS client context trusting the system store plus `ca_file`; none
    // when `ca_file` cannot be read.
    boost::asio::ssl::context* tls_context(const std::string& ca_file);

private:
    void schedule_sweep();
    void sweep();

    boost::asio::any_io_executor executor_;
    std::optional<boost::asio::io_context::executor_type> loop_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<ClientConnection>>> idle_;
    std::size_t idle_count_ = 0;
    boost::asio::steady_timer sweeper_;
    bool sweep_scheduled_ = false;
    std::map<std::string, std::unique_ptr<boost::asio::ssl::context>> tls_contexts_;
};

}  // namespace tessary::http
