#include "settings/settings.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::settings {
namespace json = core::json;
namespace fs = std::filesystem;

namespace {

const core::log::Logger log{"tessary_lib::settings"};

std::string os_error_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

[[noreturn]] void throw_io(int err) { throw core::AppError::io(os_error_text(err)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is reported, not swallowed.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_io(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The whole file as UTF-8 text; throws std::runtime_error with the reason.
std::string read_text(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error(os_error_text(errno));
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(os_error_text(errno));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!core::is_valid_utf8(text)) throw std::runtime_error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

boost::json::object to_json(const Settings& s) {
    boost::json::object o;
    o.reserve(13);
    o["proxy_port"] = s.proxy_port;
    o["listen_all"] = s.listen_all;
    o["autostart"] = s.autostart;
    o["log_retention_days"] = s.log_retention_days;
    o["db_size_limit_mb"] = s.db_size_limit_mb;
    o["auth_enabled"] = s.auth_enabled;
    o["auth_token"] = s.auth_token;
    o["bootstrap_token_pending"] = s.bootstrap_token_pending;
    o["cors_enabled"] = s.cors_enabled;
    o["cors_allow_origin"] = s.cors_allow_origin;
    o["preferred_language"] = s.preferred_language;
    if (s.update_source) {
        o["update_source"] = *s.update_source;
    } else {
        o["update_source"] = nullptr;
    }
    o["debug_mode"] = s.debug_mode;
    return o;
}

Settings parse(std::string_view text) {
    const boost::json::value doc = json::parse_record(text);
    const json::Record r(doc);
    Settings s;
    auto take = [&r]<class T>(std::string_view key, T& field) {
        if (auto v = r.get<T>(key)) field = std::move(*v);
    };
    take("proxy_port", s.proxy_port);
    take("listen_all", s.listen_all);
    take("autostart", s.autostart);
    take("log_retention_days", s.log_retention_days);
    take("db_size_limit_mb", s.db_size_limit_mb);
    take("auth_enabled", s.auth_enabled);
    take("auth_token", s.auth_token);
    take("bootstrap_token_pending", s.bootstrap_token_pending);
    take("cors_enabled", s.cors_enabled);
    take("cors_allow_origin", s.cors_allow_origin);
    take("preferred_language", s.preferred_language);
    s.update_source = r.get_nullable<std::string>("update_source");
    take("debug_mode", s.debug_mode);
    return s;
}

std::string to_file_text(const Settings& settings) {
    return json::to_pretty_string(to_json(settings));
}

Settings load(const fs::path& data_dir) {
    const fs::path path = data_dir / settings_file_name;
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        Settings defaults;
        save(defaults, data_dir);
        return defaults;
    }
    std::string text;
    try {
        text = read_text(path);
    } catch (const std::exception& e) {
        log.warn("settings.json 读取失败, 使用默认值", core::log::kv("e", e.what()));
        return {};
    }
    try {
        return parse(text);
    } catch (const std::exception& e) {
        log.warn("settings.json 解析失败, 使用默认值", core::log::kv("e", e.what()));
        return {};
    }
}

void save(const Settings& settings, const fs::path& data_dir) {
    struct ::stat st {};
    if (::stat(data_dir.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        if (ec) throw_io(ec.value());
    }

    const std::string text = to_file_text(settings);

    // A temporary file in the same directory, renamed over the old one, so a
    // crash mid-write never leaves a truncated record. It is created 0600: it
    // holds the proxy token.
    std::string tmp = (data_dir / settings_file_name).string() + ".XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) throw_io(errno);
    try {
        write_all(fd.get(), text);
        if (::fsync(fd.get()) != 0) throw_io(errno);
        if (fd.close() != 0) throw_io(errno);
        if (::rename(tmp.c_str(), (data_dir / settings_file_name).c_str()) != 0) throw_io(errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Persist the rename itself; the data is already safe, so failures here are ignored.
    if (int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace tessary::settings
