// The process's limit on open descriptors: every connection and every
// upstream stream costs one.
#pragma once

#include <cstdint>

namespace tessary::core {

struct DescriptorLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// The soft limit now in force.
std::uint64_t descriptor_limit();

// Raises the soft limit to the hard one (the default soft limit of 1,024 is
// reached by a few hundred concurrent streams) and returns what is in force.
DescriptorLimits raise_descriptor_limit();

}  // namespace tessary::core
