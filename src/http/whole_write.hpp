// A completion condition for asio::async_write that offers the socket all
// that is left in each system call. Asio's default hands over at most
// 64 KiB a call, so a 200 KB request body took four sendmsg calls (and four
// trips through the event loop) where one does.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <limits>

namespace tessary::http {

struct WholeWrite {
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

}  // namespace tessary::http
