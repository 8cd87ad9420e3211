// read(): simdjson in front of the strict reader. Against nlohmann's own
// parser and a reader of our own, simdjson built the same tree fastest
// (bench/JsonReaderBench.cpp). The texts accepted stay exactly those of
// nlohmann's strict parse: simdjson refuses a few that nlohmann takes (a
// leading byte-order mark, integers beyond 64 bits, a NUL after the value,
// which ends the text), and every text it does not turn into a tree goes to
// readStrict for the final answer.
//
// This file defines read() and nothing else: a program that links
// CompanionJsonPlainRead.cpp instead gets the same results without simdjson.

#include <simdjson.h>

#include "CompanionJson.h"

namespace tarnwick::cjson {

namespace {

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

// One parser per thread: it keeps its buffers between messages.
simdjson::dom::parser& threadParser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

}  // namespace

Json read(std::string_view text, int maxDepth) {
    simdjson::dom::element root;
    // An empty view may carry no pointer at all, which simdjson would copy
    // from: empty text is settled by the strict reader, which refuses it.
    if (!text.empty() && !mayHoldNegativeZero(text) && threadParser().parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
        try {
            return fromSimdjson(root, 0, maxDepth);
        } catch (const TooDeep&) {
            // The strict reader refuses it too, with its own words.
        } catch (const Malformed&) {
        }
    }
    return readStrict(text, maxDepth);
}

}  // namespace tarnwick::cjson
