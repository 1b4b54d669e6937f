#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary::core::json {
namespace bj = boost::json;

namespace {

// Boost's default of 32 is too shallow for tool schemas nested inside requests.
bj::parse_options parse_opts() {
    bj::parse_options opt;
    opt.max_depth = 128;
    return opt;
}

std::string_view sv(bj::string_view s) { return {s.data(), s.size()}; }

// "... at line L column C" for the byte offset where parsing stopped; columns count bytes.
[[noreturn]] void throw_syntax(std::string_view text, std::size_t offset, std::string_view what) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string msg(what);
    msg += " at line ";
    msg += std::to_string(line);
    msg += " column ";
    msg += std::to_string(offset - line_start + 1);
    throw SyntaxError(msg);
}

// The keys of every open object, to refuse a member given twice. All keys live
// in one buffer (an object's keys follow its parent's and are dropped when it
// closes), so small objects cost no allocation: a linear scan finds duplicates,
// and an object that grows past a few keys gets a hash index over its keys.
class OpenKeys {
public:
    void open() {
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.first = spans_.size();
        f.indexed = false;
        pending_ = chars_.size();
    }

    void close() {
        const Frame& f = frames_[--depth_];
        if (f.first < spans_.size()) chars_.resize(spans_[f.first].offset);
        spans_.resize(f.first);
        pending_ = chars_.size();
    }

    // A key may arrive in several pieces.
    void append(std::string_view part) { chars_.append(part); }

    // Files the key appended since the last commit; false when the innermost
    // object already has it.
    bool commit() {
        spans_.push_back({pending_, chars_.size() - pending_});
        pending_ = chars_.size();
        Frame& f = frames_[depth_ - 1];
        const std::size_t added = spans_.size() - 1;
        if (f.indexed) return f.index->insert(added).second;
        for (std::size_t i = f.first; i < added; ++i) {
            if (key(i) == key(added)) return false;
        }
        if (added - f.first + 1 >= index_threshold) {
            if (!f.index) f.index = std::make_unique<Index>(64, Hash{this}, Equal{this});
            f.index->clear();
            for (std::size_t i = f.first; i <= added; ++i) f.index->insert(i);
            f.indexed = true;
        }
        return true;
    }

    std::string_view last() const { return key(spans_.size() - 1); }

private:
    static constexpr std::size_t index_threshold = 16;

    struct Span {
        std::size_t offset;
        std::size_t size;
    };
    std::string_view key(std::size_t i) const { return {chars_.data() + spans_[i].offset, spans_[i].size}; }

    struct Hash {
        const OpenKeys* self;
        std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}(self->key(i)); }
    };
    struct Equal {
        const OpenKeys* self;
        bool operator()(std::size_t a, std::size_t b) const { return self->key(a) == self->key(b); }
    };
    using Index = std::unordered_set<std::size_t, Hash, Equal>;

    struct Frame {
        std::size_t first = 0;  // index of the object's first key in spans_
        bool indexed = false;
        std::unique_ptr<Index> index;  // kept for reuse by later objects at this depth
    };

    std::string chars_;
    std::vector<Span> spans_;
    std::size_t pending_ = 0;  // where the key being received starts in chars_
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
};

// Builds the value like boost's own parser does (through a value_stack), with
// two differences: doubles are re-read from their text with std::from_chars,
// because boost 1.81 can be off by one ulp on long mantissas and a proxy must
// forward numbers unchanged; and, for records, the keys of each open object are
// kept so that a member given twice is refused.
template <bool RefuseDuplicates>
class Handler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bj::value_stack st;

    Handler(unsigned char* temp, std::size_t temp_size) : st({}, temp, temp_size) {}

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_object_begin(bj::error_code&) {
        if constexpr (RefuseDuplicates) keys_.open();
        return true;
    }
    bool on_object_end(std::size_t n, bj::error_code&) {
        if constexpr (RefuseDuplicates) keys_.close();
        st.push_object(n);
        return true;
    }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t n, bj::error_code&) {
        st.push_array(n);
        return true;
    }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if constexpr (RefuseDuplicates) keys_.append(sv(s));
        st.push_chars(s);
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        if constexpr (RefuseDuplicates) {
            keys_.append(sv(s));
            if (!keys_.commit()) throw RecordError("duplicate field `" + std::string(keys_.last()) + "`");
        }
        st.push_key(s);
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
        number_.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        number_.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        std::string_view text(s.data(), s.size());
        if (!number_.empty()) {
            number_.append(s.data(), s.size());
            text = number_;
        }
        double exact;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
        // Out of range: keep boost's reading (zero or infinity).
        if (r.ec == std::errc{} && r.ptr == text.data() + text.size()) d = exact;
        number_.clear();
        // Past the largest double there is no value to keep: infinity would
        // go out as null, changing what the sender wrote.
        if (!std::isfinite(d)) {
            ec = bj::error::exponent_overflow;
            return false;
        }
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(bj::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    std::string number_;
    OpenKeys keys_;
};

template <bool RefuseDuplicates>
bj::value parse_with(std::string_view text, bj::storage_ptr sp) {
    unsigned char temp[4096];
    bj::basic_parser<Handler<RefuseDuplicates>> p(parse_opts(), temp, sizeof temp);
    p.handler().st.reset(std::move(sp));
    bj::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec == bj::error::exponent_overflow) throw_syntax(text, n, "number out of range");
    if (ec) throw_syntax(text, n, ec.message());
    if (n < text.size()) throw_syntax(text, n, "trailing characters");
    return p.handler().st.release();
}

// ---------------------------------------------------------------- writer

// 0: copied verbatim; otherwise the letter after the backslash ('u': \u00XX).
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

const char* skip_plain_tail(const char* p, const char* end) {
    while (p < end && escape_table[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
}

#if defined(__SSE2__)
// The first byte from p on that needs escaping, or end; 16 bytes per step,
// as message bodies are mostly long runs of plain text.
const char* skip_plain(const char* p, const char* end) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Unsigned: max(v, 0x1f) == 0x1f only for the control characters.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
        const __m128i special =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(special); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    return skip_plain_tail(p, end);
}
#else
const char* skip_plain(const char* p, const char* end) { return skip_plain_tail(p, end); }
#endif

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = p;
        p = skip_plain(p, end);
        out.append(run, p);
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        const char e = escape_table[c];
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(buf, 6);
        } else {
            const char buf[2] = {'\\', e};
            out.append(buf, 2);
        }
    }
    out.push_back('"');
}

template <class Int>
void write_integer(std::string& out, Int i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void write_exponent(std::string& out, int e) {
    out.push_back('e');
    write_integer(out, e);
}

// Shortest round-trip digits, laid out as plain decimal when the exponent is
// moderate (0.0001, 12.5, 1e15 as 1000000000000000.0) and as d.ddde±N otherwise.
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    int n = 0;
    while (p < r.ptr && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
    const int k = exp10 - (n - 1);  // value = digits * 10^k
    const int kk = n + k;           // 10^(kk-1) <= value < 10^kk
    if (k >= 0 && kk <= 16) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, kk);
        out.push_back('.');
        out.append(digits + kk, n - kk);
    } else if (kk > -5 && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, n);
    } else if (n == 1) {
        out.push_back(digits[0]);
        write_exponent(out, kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out.append(digits + 1, n - 1);
        write_exponent(out, kk - 1);
    }
}

class Writer {
public:
    Writer(std::string& out, KeyOrder order, bool pretty)
        : out_(out), order_(order), pretty_(pretty), scratch_(sort_scratch()), scratch_base_(scratch_.size()) {}
    ~Writer() {
        scratch_.resize(scratch_base_);
        // An object of a million members must not pin its scratch for good.
        if (scratch_.empty() && scratch_.capacity() > kept_scratch) scratch_.shrink_to_fit();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void value(const bj::value& v) {
        switch (v.kind()) {
        case bj::kind::null: out_.append("null"); break;
        case bj::kind::bool_: out_.append(v.get_bool() ? "true" : "false"); break;
        case bj::kind::int64: write_integer(out_, v.get_int64()); break;
        case bj::kind::uint64: write_integer(out_, v.get_uint64()); break;
        case bj::kind::double_: write_double(out_, v.get_double()); break;
        case bj::kind::string: write_string(out_, sv(v.get_string())); break;
        case bj::kind::array: array(v.get_array()); break;
        case bj::kind::object: object(v.get_object()); break;
        }
    }

private:
    void newline() {
        out_.push_back('\n');
        out_.append(depth_ * 2, ' ');
    }

    void array(const bj::array& a) {
        out_.push_back('[');
        if (a.empty()) {
            out_.push_back(']');
            return;
        }
        ++depth_;
        bool first = true;
        for (const auto& e : a) {
            if (!first) out_.push_back(',');
            first = false;
            if (pretty_) newline();
            value(e);
        }
        --depth_;
        if (pretty_) newline();
        out_.push_back(']');
    }

    void member(const bj::key_value_pair& kv, bool first) {
        if (!first) out_.push_back(',');
        if (pretty_) newline();
        write_string(out_, sv(kv.key()));
        out_.append(pretty_ ? ": " : ":");
        value(kv.value());
    }

    void object(const bj::object& o) {
        out_.push_back('{');
        if (o.empty()) {
            out_.push_back('}');
            return;
        }
        ++depth_;
        if (order_ == KeyOrder::Declared) {
            bool first = true;
            for (const auto& kv : o) {
                member(kv, first);
                first = false;
            }
        } else {
            // One scratch vector per thread, kept between documents so that
            // sorting allocates nothing: each object sorts its own tail;
            // indices stay valid when nested objects grow it.
            const std::size_t base = scratch_.size();
            for (const auto& kv : o) scratch_.push_back(&kv);
            std::sort(scratch_.begin() + static_cast<std::ptrdiff_t>(base), scratch_.end(),
                      [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
                          return sv(a->key()) < sv(b->key());
                      });
            const std::size_t n = o.size();
            for (std::size_t i = 0; i < n; ++i) member(*scratch_[base + i], i == 0);
            scratch_.resize(base);
        }
        --depth_;
        if (pretty_) newline();
        out_.push_back('}');
    }

    std::string& out_;
    KeyOrder order_;
    bool pretty_;
    std::size_t depth_ = 0;
    std::vector<const bj::key_value_pair*>& scratch_;
    std::size_t scratch_base_;  // restored on exit, also when writing throws
    static constexpr std::size_t kept_scratch = 4096;

    static std::vector<const bj::key_value_pair*>& sort_scratch() {
        thread_local std::vector<const bj::key_value_pair*> scratch;
        return scratch;
    }
};

// ---------------------------------------------------------------- records

// Rust-debug-like quoting for the offending string in an error message.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                out += buf;
            } else {
                out.push_back(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string unexpected(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case bj::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case bj::kind::double_: {
        std::string out = "floating point `";
        write_double(out, v.get_double());
        return out + "`";
    }
    case bj::kind::string: return "string " + quoted(sv(v.get_string()));
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
    }
    return "value";
}

std::string prefixed(std::string_view key, std::string_view msg) {
    if (key.empty()) return std::string(msg);
    std::string out(key);
    out += ": ";
    out += msg;
    return out;
}

[[noreturn]] void invalid_type(const bj::value& v, std::string_view key, std::string_view expected) {
    throw RecordError(prefixed(key, "invalid type: " + unexpected(v) + ", expected " + std::string(expected)));
}

[[noreturn]] void invalid_value(const bj::value& v, std::string_view key, std::string_view expected) {
    throw RecordError(prefixed(key, "invalid value: " + unexpected(v) + ", expected " + std::string(expected)));
}

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else return "i64";
}

template <class T>
T convert_integer(const bj::value& v, std::string_view key) {
    constexpr auto name = int_name<T>();
    if (v.is_int64()) {
        const std::int64_t i = v.get_int64();
        if (std::in_range<T>(i)) return static_cast<T>(i);
        invalid_value(v, key, name);
    }
    if (v.is_uint64()) {
        const std::uint64_t u = v.get_uint64();
        if (std::in_range<T>(u)) return static_cast<T>(u);
        invalid_value(v, key, name);
    }
    invalid_type(v, key, name);
}

}  // namespace

// ---------------------------------------------------------------- parsing

bj::value parse(std::string_view text, bj::storage_ptr sp) {
    return parse_with<false>(text, std::move(sp));
}

bj::value parse_record(std::string_view text, bj::storage_ptr sp) {
    return parse_with<true>(text, std::move(sp));
}

// ---------------------------------------------------------------- writing

void write(std::string& out, const bj::value& v, KeyOrder order) {
    Writer(out, order, false).value(v);
}

std::string to_string(const bj::value& v) {
    std::string out;
    out.reserve(256);
    write(out, v, KeyOrder::Sorted);
    return out;
}

std::string record_to_string(const bj::value& v) {
    std::string out;
    out.reserve(256);
    write(out, v, KeyOrder::Declared);
    return out;
}

std::string to_pretty_string(const bj::value& v) {
    std::string out;
    out.reserve(256);
    Writer(out, KeyOrder::Declared, true).value(v);
    return out;
}

void sort_keys(bj::value& v) {
    if (auto* a = v.if_array()) {
        for (auto& e : *a) sort_keys(e);
        return;
    }
    auto* o = v.if_object();
    if (!o) return;
    for (auto& kv : *o) sort_keys(kv.value());
    if (std::is_sorted(o->begin(), o->end(), [](const auto& a, const auto& b) {
            return sv(a.key()) < sv(b.key());
        })) {
        return;
    }
    // boost's object keeps a hash index over its members, so reorder by rebuilding.
    std::vector<bj::key_value_pair*> order;
    order.reserve(o->size());
    for (auto& kv : *o) order.push_back(&kv);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return sv(a->key()) < sv(b->key());
    });
    bj::object sorted(o->storage());
    sorted.reserve(o->size());
    for (auto* kv : order) sorted.emplace(kv->key(), std::move(kv->value()));
    *o = std::move(sorted);
}

// ---------------------------------------------------------------- records

Record::Record(const bj::value& v) {
    object_ = v.if_object();
    if (!object_) invalid_type(v, {}, "a map");
}

bool Record::has(std::string_view key) const { return object_->contains(key); }

template <class T>
T convert(const bj::value& v, std::string_view key) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_bool()) invalid_type(v, key, "a boolean");
        return v.get_bool();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) invalid_type(v, key, "a string");
        return std::string(sv(v.get_string()));
    } else if constexpr (std::is_integral_v<T>) {
        return convert_integer<T>(v, key);
    } else if constexpr (std::is_same_v<T, double>) {
        if (v.is_double()) return v.get_double();
        if (v.is_int64()) return static_cast<double>(v.get_int64());
        if (v.is_uint64()) return static_cast<double>(v.get_uint64());
        invalid_type(v, key, "f64");
    } else if constexpr (std::is_same_v<T, bj::object>) {
        if (!v.is_object()) invalid_type(v, key, "a map");
        return v.get_object();
    } else if constexpr (std::is_same_v<T, bj::array>) {
        if (!v.is_array()) invalid_type(v, key, "a sequence");
        return v.get_array();
    } else {
        static_assert(std::is_same_v<T, bj::value>);
        return v;
    }
}

template bool convert<bool>(const bj::value&, std::string_view);
template std::string convert<std::string>(const bj::value&, std::string_view);
template std::uint16_t convert<std::uint16_t>(const bj::value&, std::string_view);
template std::uint32_t convert<std::uint32_t>(const bj::value&, std::string_view);
template std::uint64_t convert<std::uint64_t>(const bj::value&, std::string_view);
template std::int64_t convert<std::int64_t>(const bj::value&, std::string_view);
template double convert<double>(const bj::value&, std::string_view);
template bj::value convert<bj::value>(const bj::value&, std::string_view);
template bj::object convert<bj::object>(const bj::value&, std::string_view);
template bj::array convert<bj::array>(const bj::value&, std::string_view);

}  // namespace tessary::core::json
