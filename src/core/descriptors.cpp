#include "core/descriptors.hpp"

#include <sys/resource.h>

namespace tessary::core {
namespace {

DescriptorLimits current() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    return {.soft = static_cast<std::uint64_t>(limit.rlim_cur), .hard = static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace

std::uint64_t descriptor_limit() { return current().soft; }

DescriptorLimits raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return current();
}

}  // namespace tessary::core
