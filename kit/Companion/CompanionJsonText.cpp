// The text side of the companion JSON rules: write() and read().
//
// Writing walks the tree itself instead of going through nlohmann's
// serializer, which handles one character at a time; every message of a
// session passes through here, and long strings (lock reasons, agent output)
// dominate. The output is exactly nlohmann's compact dump (invalid UTF-8
// replaced): strings that are not valid UTF-8, and floating-point numbers, are
// still handed to nlohmann, so the replacement and number formats stay its own.
//
// Reading is simdjson's: against nlohmann's own parser and a reader of our
// own, it built the same tree fastest (bench/JsonReaderBench.cpp). The texts
// accepted stay exactly those of nlohmann's strict parse: simdjson refuses a
// few that nlohmann takes (a leading byte-order mark, integers beyond 64 bits,
// a NUL after the value, which ends the text), and every text simdjson refuses
// goes to nlohmann for the final answer.

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>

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

struct Malformed {};
struct TooDeep {};

// simdjson keeps no sign on an integer zero, where nlohmann reads "-0" as a
// signed integer. True when the text may hold one (inside strings too: a
// false alarm only costs the slower parser).
bool mayHoldNegativeZero(std::string_view text) {
    for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 1)) {
        if (i + 2 == text.size()) return true;
        switch (text[i + 2]) {
            case ',': case ']': case '}': case ' ': case '\t': case '\r': case '\n': case '\0': return true;
            default: break;
        }
    }
    return false;
}

Json fromSimdjson(simdjson::dom::element e, int depth, int maxDepth) {
    switch (e.type()) {
        case simdjson::dom::element_type::OBJECT: {
            if (depth + 1 > maxDepth) throw TooDeep{};
            simdjson::dom::object members;
            if (e.get_object().get(members) != simdjson::SUCCESS) throw Malformed{};
            Json j(Json::value_t::object);
            auto& object = j.get_ref<Json::object_t&>();
            // A repeated key keeps its last value, as nlohmann's does.
            for (auto [key, value] : members) object[std::string(key)] = fromSimdjson(value, depth + 1, maxDepth);
            return j;
        }
        case simdjson::dom::element_type::ARRAY: {
            if (depth + 1 > maxDepth) throw TooDeep{};
            simdjson::dom::array elements;
            if (e.get_array().get(elements) != simdjson::SUCCESS) throw Malformed{};
            Json j(Json::value_t::array);
            auto& array = j.get_ref<Json::array_t&>();
            array.reserve(elements.size());
            for (auto value : elements) array.push_back(fromSimdjson(value, depth + 1, maxDepth));
            return j;
        }
        case simdjson::dom::element_type::STRING: {
            std::string_view v;
            if (e.get_string().get(v) != simdjson::SUCCESS) throw Malformed{};
            return Json(std::string(v));
        }
        case simdjson::dom::element_type::INT64: {
            // nlohmann keeps every non-negative integer unsigned.
            std::int64_t v = 0;
            if (e.get_int64().get(v) != simdjson::SUCCESS) throw Malformed{};
            return v < 0 ? Json(v) : Json(static_cast<std::uint64_t>(v));
        }
        case simdjson::dom::element_type::UINT64: {
            std::uint64_t v = 0;
            if (e.get_uint64().get(v) != simdjson::SUCCESS) throw Malformed{};
            return Json(v);
        }
        case simdjson::dom::element_type::DOUBLE: {
            double v = 0;
            if (e.get_double().get(v) != simdjson::SUCCESS) throw Malformed{};
            return Json(v);
        }
        case simdjson::dom::element_type::BOOL: {
            bool v = false;
            if (e.get_bool().get(v) != simdjson::SUCCESS) throw Malformed{};
            return Json(v);
        }
        case simdjson::dom::element_type::NULL_VALUE: return Json(nullptr);
    }
    throw Malformed{};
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

Json readWithNlohmann(std::string_view text, int maxDepth) {
    Json j;
    BoundedDom dom(j, maxDepth);
    if (Json::sax_parse(text, &dom, nlohmann::detail::input_format_t::json, /*strict=*/true)) return j;
    if (dom.tooDeep()) throw TooDeep{};
    throw Malformed{};
}

// One parser per thread: it keeps its buffers between messages.
simdjson::dom::parser& threadParser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

Json readText(std::string_view text, int maxDepth) {
    Json j;
    simdjson::dom::element root;
    if (!mayHoldNegativeZero(text) && threadParser().parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
        j = fromSimdjson(root, 0, maxDepth);
    } else {
        // simdjson refuses some texts nlohmann accepts (a leading byte-order
        // mark, integers beyond 64 bits, a NUL ending the text): nlohmann's
        // strict parser has the last word on every text simdjson refuses.
        j = readWithNlohmann(text, maxDepth);
        // nlohmann stops reading at a NUL, but what follows it may still not
        // nest deeply.
        const std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos && nestsDeeperThan(text.substr(nul + 1), maxDepth)) throw TooDeep{};
    }
    return j;
}

}  // namespace

std::string write(const Json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

Json read(std::string_view text, int maxDepth) {
    try {
        return readText(text, maxDepth);
    } catch (const TooDeep&) {
        dataCorrupted("The given data nests too deeply.");
    } catch (const Malformed&) {
        dataCorrupted("The given data was not valid JSON.");
    }
}

}  // namespace tarnwick::cjson
