// Files compiled into the binary (migrations, provider documents), so that
// the binary needs nothing next to it. See cmake/embed.cmake.
#pragma once

#include <string_view>
#include <vector>

namespace tessary::core {

struct EmbeddedFile {
    std::string_view name;     // file name without directory
    std::string_view content;  // the bytes as stored in the tree
};

}  // namespace tessary::core
