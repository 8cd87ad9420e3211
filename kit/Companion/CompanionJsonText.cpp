// The text side of the companion JSON rules: write() and read().
//
// Both walk the text themselves instead of going through nlohmann's serializer
// and lexer, which handle one character at a time; every message of a session
// passes through here twice, and long strings (lock reasons, agent output)
// dominate. The output and the set of accepted texts are exactly those of
// nlohmann's compact dump (invalid UTF-8 replaced) and strict parse:
// - writing: strings that are not valid UTF-8, and floating-point numbers,
//   are still handed to nlohmann, so the replacement and number formats stay
//   its own;
// - reading: the same grammar, escapes, UTF-8 checks, integer/float split and
//   number ranges; a leading byte-order mark is skipped, and a NUL byte after
//   the value ends the text, as nlohmann does.

#include <charconv>
#include <cmath>
#include <cstring>
#include <locale.h>

#include "../Utf8.h"
#include "CompanionJson.h"

namespace tarnwick::cjson {

namespace {

// ---- byte classes, eight at a time ----------------------------------------------

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    return w;
}

// Nonzero when some byte of w is below n (n <= 128), equal to c, or has its
// high bit set; exact as a yes/no answer, which is all it is used for.
std::uint64_t anyBelow(std::uint64_t w, std::uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }
std::uint64_t anyEqual(std::uint64_t w, std::uint8_t c) { return anyBelow(w ^ (kOnes * c), 1); }

// A string byte that can be copied as it is: printable ASCII other than the
// quote and the backslash.
bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

bool plainBlock(std::uint64_t w) { return !((w & kHighs) | anyBelow(w, 0x20) | anyEqual(w, '"') | anyEqual(w, '\\')); }

// The first byte from p on that is not plain, or end.
const char* plainRunEnd(const char* p, const char* end) {
    while (end - p >= 8 && plainBlock(load8(p))) p += 8;
    while (p < end && plainByte(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// ---- writing ----------------------------------------------------------------------

constexpr Json::error_handler_t kReplace = Json::error_handler_t::replace;

void writeString(std::string& out, const std::string& s) {
    if (!utf8::isValid(s)) {
        // nlohmann's replacement of broken sequences, unchanged.
        out += Json(s).dump(-1, ' ', false, kReplace);
        return;
    }
    out += '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = p;
        // Valid multi-byte sequences are copied as they are.
        for (;;) {
            p = plainRunEnd(p, end);
            if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
                ++p;
                continue;
            }
            break;
        }
        out.append(run, p);
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                constexpr char hex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out += '"';
}

template <class Integer>
void writeInteger(std::string& out, Integer v) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, r.ptr);
}

void writeValue(std::string& out, const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
        case Json::value_t::string: writeString(out, j.get_ref<const std::string&>()); break;
        case Json::value_t::number_integer: writeInteger(out, j.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: writeInteger(out, j.get<std::uint64_t>()); break;
        case Json::value_t::number_float:
            if (!std::isfinite(j.get<double>())) throw EncodingError("Unable to encode a non-finite floating-point value");
            out += j.dump();
            break;
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : j.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                writeString(out, key);
                out += ':';
                writeValue(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : j.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                writeValue(out, element);
            }
            out += ']';
            break;
        }
        default: out += j.dump(-1, ' ', false, kReplace); break;
    }
}

// ---- reading ----------------------------------------------------------------------

// Counts bracket nesting outside strings, in linear time with constant stack.
// Only the text after a NUL that ends the document still needs it: the reader
// counts depth as it goes.
bool nestsDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

struct Malformed {};
struct TooDeep {};

// Numbers are read in the C locale whatever the process's locale says.
locale_t cLocale() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

class Reader {
public:
    Reader(std::string_view text, int maxDepth) : p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

    Json document() {
        if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
                throw Malformed{};
            p_ += 3;
        }
        Json j = value(0);
        skipSpace();
        if (p_ < end_) {
            if (*p_ != '\0') throw Malformed{};
            if (nestsDeeperThan(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), maxDepth_)) throw TooDeep{};
        }
        return j;
    }

private:
    const char* p_;
    const char* const end_;
    const int maxDepth_;

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Skips space and takes c if it is next.
    bool take(char c) {
        skipSpace();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) throw Malformed{};
    }

    Json value(int depth) {
        skipSpace();
        if (p_ == end_) throw Malformed{};
        switch (*p_) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return Json(string());
            case 't': return literal("true", Json(true));
            case 'f': return literal("false", Json(false));
            case 'n': return literal("null", Json(nullptr));
            default: return number();
        }
    }

    Json literal(std::string_view text, Json j) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            throw Malformed{};
        p_ += text.size();
        return j;
    }

    Json object(int depth) {
        if (depth > maxDepth_) throw TooDeep{};
        ++p_;
        Json j(Json::value_t::object);
        auto& members = j.get_ref<Json::object_t&>();
        if (take('}')) return j;
        do {
            skipSpace();
            if (p_ == end_ || *p_ != '"') throw Malformed{};
            std::string key = string();
            expect(':');
            // A repeated key keeps its last value.
            members[std::move(key)] = value(depth);
        } while (take(','));
        expect('}');
        return j;
    }

    Json array(int depth) {
        if (depth > maxDepth_) throw TooDeep{};
        ++p_;
        Json j(Json::value_t::array);
        auto& elements = j.get_ref<Json::array_t&>();
        if (take(']')) return j;
        do {
            elements.push_back(value(depth));
        } while (take(','));
        expect(']');
        return j;
    }

    // At the opening quote.
    std::string string() {
        ++p_;
        std::string s;
        for (;;) {
            const char* run = p_;
            p_ = plainRunEnd(p_, end_);
            s.append(run, p_);
            if (p_ == end_) throw Malformed{};
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return s;
            }
            if (c == '\\') {
                ++p_;
                escape(s);
            } else if (c >= 0x80) {
                const std::size_t n = utf8::sequenceLength({p_, static_cast<std::size_t>(end_ - p_)}, 0);
                if (n == 0) throw Malformed{};
                s.append(p_, n);
                p_ += n;
            } else {
                throw Malformed{};  // a control character
            }
        }
    }

    // After the backslash.
    void escape(std::string& s) {
        if (p_ == end_) throw Malformed{};
        switch (*p_++) {
            case '"': s += '"'; return;
            case '\\': s += '\\'; return;
            case '/': s += '/'; return;
            case 'b': s += '\b'; return;
            case 'f': s += '\f'; return;
            case 'n': s += '\n'; return;
            case 'r': s += '\r'; return;
            case 't': s += '\t'; return;
            case 'u': break;
            default: throw Malformed{};
        }
        std::uint32_t code = hex4();
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw Malformed{};
            p_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Malformed{};
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            throw Malformed{};
        }
        if (code < 0x80) {
            s += static_cast<char>(code);
        } else if (code < 0x800) {
            s += static_cast<char>(0xC0 | code >> 6);
            s += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            s += static_cast<char>(0xE0 | code >> 12);
            s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | code >> 18);
            s += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::uint32_t hex4() {
        if (end_ - p_ < 4) throw Malformed{};
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            std::uint32_t d = 0;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else throw Malformed{};
            v = v << 4 | d;
        }
        return v;
    }

    bool digitAt(const char* q) const { return q < end_ && *q >= '0' && *q <= '9'; }

    const char* digitsFrom(const char* q) const {
        while (digitAt(q)) ++q;
        return q;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    Json number() {
        const char* const start = p_;
        const char* q = p_;
        const bool negative = q < end_ && *q == '-';
        if (negative) ++q;
        if (!digitAt(q)) throw Malformed{};
        q = *q == '0' ? q + 1 : digitsFrom(q);
        bool integral = true;
        if (q < end_ && *q == '.') {
            if (!digitAt(q + 1)) throw Malformed{};
            q = digitsFrom(q + 1);
            integral = false;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (!digitAt(q)) throw Malformed{};
            q = digitsFrom(q);
            integral = false;
        }
        p_ = q;

        // Integers that fit are kept exactly: non-negative ones unsigned,
        // negative ones signed; any other number is a double.
        if (integral) {
            if (negative) {
                std::int64_t v = 0;
                const auto r = std::from_chars(start, q, v);
                if (r.ec == std::errc{} && r.ptr == q) return Json(v);
            } else {
                std::uint64_t v = 0;
                const auto r = std::from_chars(start, q, v);
                if (r.ec == std::errc{} && r.ptr == q) return Json(v);
            }
        }
        const std::string token(start, q);
        const double d = ::strtod_l(token.c_str(), nullptr, cLocale());
        if (!std::isfinite(d)) throw Malformed{};  // beyond the range of a double
        return Json(d);
    }
};

}  // namespace

std::string write(const Json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

Json read(std::string_view text, int maxDepth) {
    try {
        return Reader(text, maxDepth).document();
    } catch (const TooDeep&) {
        dataCorrupted("The given data nests too deeply.");
    } catch (const Malformed&) {
        dataCorrupted("The given data was not valid JSON.");
    }
}

}  // namespace tarnwick::cjson
