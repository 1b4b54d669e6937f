#include "core/blocking.hpp"

namespace tessary::core {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool{2};
    return pool;
}

}  // namespace tessary::core
