/*
 * Picks the directory of the browser UI's files from an override, then from places near the
 * executable, then from a fixed path. Only the middle step looks at the disk.
 */
#include "web_api/dist_dir.hpp"

#include <system_error>

namespace tessary::web_api {

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::filesystem::path resolve_dist_dir(const app::Environment& env,
                                       const std::optional<std::filesystem::path>& executable) {
    if (auto dir = env.get("TESSARY_DIST_DIR")) return std::move(*dir);
    if (executable) {
        const auto base = executable->parent_path();
        for (const char* relative : {"../dist", "../../dist", "../../../dist"}) {
            // An executable in /srv/app/build/bin gives the candidates /srv/app/build/dist,
            // /srv/app/dist and /srv/dist, nearest first.
            auto candidate = (base / relative).lexically_normal();
            std::error_code ec;
            if (std::filesystem::is_directory(candidate, ec)) return candidate;
        }
    }
    return std::filesystem::path(packaged_dist_dir);
}

}  // namespace tessary::web_api
