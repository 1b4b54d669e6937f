// Where the browser UI's built files are: TESSARY_DIST_DIR, else a `dist`
// directory up to three levels above the executable's directory, else the
// path inside the platform's application package.
#pragma once

#include "app/environment.hpp"

#include <filesystem>
#include <optional>

namespace tessary::web_api {

inline constexpr std::string_view packaged_dist_dir = "/lzcapp/pkg/content/dist";

// The running executable's path, if the system tells it.
std::optional<std::filesystem::path> current_executable();

std::filesystem::path resolve_dist_dir(const app::Environment& env,
                                       const std::optional<std::filesystem::path>& executable = current_executable());

}  // namespace tessary::web_api
