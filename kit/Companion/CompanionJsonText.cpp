// The text side of the companion JSON rules: write() and read().
//
// Writing walks the tree itself instead of going through nlohmann's
// serializer, which handles one character at a time; every message of a
// session passes through here, and long strings (lock reasons, agent output)
// dominate. The output is exactly nlohmann's compact dump (invalid UTF-8
// replaced): strings that are not valid UTF-8, and floating-point numbers, are
// still handed to nlohmann, so the replacement and number formats stay its own.
//
// Reading here is nlohmann's strict parse with a depth bound (readStrict); the
// faster read() in front of it is in CompanionJsonRead.cpp, apart from the
// writer, so that a program can write JSON without loading simdjson.

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "../CpuFeatures.h"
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

#if defined(__x86_64__)
// 32 bytes a step where the processor can: long strings are most of what a
// session writes. Returns where the first step with a byte that is not plain
// starts, or the last whole step's end.
__attribute__((target("avx2"))) const char* plainStepsEnd(const char* p, const char* end) {
    // Signed, the bytes from 0x80 up are below 0x20 as well.
    const __m256i belowPlain = _mm256_set1_epi8(0x1F);
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
    for (; end - p >= 32; p += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(c, quote), _mm256_cmpeq_epi8(c, backslash));
        const __m256i plain = _mm256_andnot_si256(special, _mm256_cmpgt_epi8(c, belowPlain));
        if (_mm256_movemask_epi8(plain) != -1) break;
    }
    return p;
}
#endif

// The first byte from p on that is not plain, or end.
const char* plainRunEnd(const char* p, const char* end) {
#if defined(__x86_64__)
    if (end - p >= 64 && hasAvx2()) p = plainStepsEnd(p, end);
#endif
    while (end - p >= 8 && plainBlock(load8(p))) p += 8;
    while (p < end && plainByte(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// ---- writing ----------------------------------------------------------------------

constexpr Json::error_handler_t kReplace = Json::error_handler_t::replace;

// The same writer fills a string or a byte vector, so that a record's bytes
// are written once where they are sealed.
void append(std::string& out, const char* begin, const char* end) { out.append(begin, end); }
void append(ByteVector& out, const char* begin, const char* end) {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(begin), reinterpret_cast<const std::uint8_t*>(end));
}
template <class Out>
void append(Out& out, std::string_view s) {
    append(out, s.data(), s.data() + s.size());
}
void append(std::string& out, char c) { out.push_back(c); }
void append(ByteVector& out, char c) { out.push_back(static_cast<std::uint8_t>(c)); }

// Writes s as a JSON string when it is valid UTF-8; otherwise leaves out as
// it was and returns false. Validating while copying saves a second pass
// over every string.
template <class Out>
bool writeValidString(Out& out, std::string_view s) {
    const std::size_t start = out.size();
    append(out, '"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = p;
        // Valid multi-byte sequences are copied as they are.
        for (;;) {
            p = plainRunEnd(p, end);
            if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
                const std::size_t n = utf8::sequenceLength(s, static_cast<std::size_t>(p - s.data()));
                if (n == 0) {
                    out.resize(start);
                    return false;
                }
                p += n;
                continue;
            }
            break;
        }
        append(out, run, p);
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"': append(out, "\\\""); break;
            case '\\': append(out, "\\\\"); break;
            case '\b': append(out, "\\b"); break;
            case '\t': append(out, "\\t"); break;
            case '\n': append(out, "\\n"); break;
            case '\f': append(out, "\\f"); break;
            case '\r': append(out, "\\r"); break;
            default: {
                constexpr char hex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                append(out, escaped, escaped + sizeof escaped);
            }
        }
    }
    append(out, '"');
    return true;
}

template <class Out>
void writeString(Out& out, const std::string& s) {
    // nlohmann's replacement of broken sequences, unchanged.
    if (!writeValidString(out, s)) append(out, Json(s).dump(-1, ' ', false, kReplace));
}

template <class Out, class Integer>
void writeInteger(Out& out, Integer v) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    append(out, buffer, r.ptr);
}

template <class Out>
void writeValue(Out& out, const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: append(out, "null"); break;
        case Json::value_t::boolean: append(out, j.get<bool>() ? "true" : "false"); break;
        case Json::value_t::string: writeString(out, j.get_ref<const std::string&>()); break;
        case Json::value_t::number_integer: writeInteger(out, j.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: writeInteger(out, j.get<std::uint64_t>()); break;
        case Json::value_t::number_float:
            if (!std::isfinite(j.get<double>())) throw EncodingError("Unable to encode a non-finite floating-point value");
            append(out, j.dump());
            break;
        case Json::value_t::object: {
            append(out, '{');
            bool first = true;
            for (const auto& [key, member] : j.get_ref<const Json::object_t&>()) {
                if (!first) append(out, ',');
                first = false;
                writeString(out, key);
                append(out, ':');
                writeValue(out, member);
            }
            append(out, '}');
            break;
        }
        case Json::value_t::array: {
            append(out, '[');
            bool first = true;
            for (const auto& element : j.get_ref<const Json::array_t&>()) {
                if (!first) append(out, ',');
                first = false;
                writeValue(out, element);
            }
            append(out, ']');
            break;
        }
        default: append(out, j.dump(-1, ' ', false, kReplace)); break;
    }
}

// ---- reading ----------------------------------------------------------------------

constexpr const char* kTooDeep = "The given data nests too deeply.";
constexpr const char* kNotJson = "The given data was not valid JSON.";

// Counts bracket nesting outside strings, in linear time with constant stack.
// Only the text after a NUL that ends the document needs it: the tree builders
// count depth as they go.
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

// nlohmann's tree builder, refusing to go deeper than the limit.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    BoundedDom(Json& root, int maxDepth) : json_sax_dom_parser(root, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

    bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

    bool tooDeep() const { return tooDeep_; }

private:
    const int maxDepth_;
    int depth_ = 0;
    bool tooDeep_ = false;

    bool deeper() {
        if (++depth_ <= maxDepth_) return true;
        tooDeep_ = true;
        return false;
    }
};

}  // namespace

std::string write(const Json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

ByteVector writeBytes(const Json& value) {
    ByteVector out;
    writeValue(out, value);
    return out;
}

Json readStrict(std::string_view text, int maxDepth) {
    Json j;
    BoundedDom dom(j, maxDepth);
    if (!Json::sax_parse(text, &dom, nlohmann::detail::input_format_t::json, /*strict=*/true))
        dataCorrupted(dom.tooDeep() ? kTooDeep : kNotJson);
    // nlohmann stops reading at a NUL, but what follows it may still not nest
    // deeply.
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos && nestsDeeperThan(text.substr(nul + 1), maxDepth)) dataCorrupted(kTooDeep);
    return j;
}

}  // namespace tarnwick::cjson
