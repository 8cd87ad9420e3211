// The companion JSON reader and writer against nlohmann's own parser and
// compact dump: the same texts are accepted, to the same values, and every
// value (any string bytes at all) is written to the same text.

#include <cmath>
#include <cstdlib>
#include <string>

#include "Companion/CompanionJson.h"
#include "SameJsonTree.h"

using namespace tarnwick;
using cjson::Json;

namespace {

using test::sameTree;

int depthOf(const Json& j) {
    int deepest = 0;
    if (j.is_structured())
        for (const auto& e : j) deepest = std::max(deepest, depthOf(e));
    return j.is_structured() ? deepest + 1 : 0;
}

void checkWrite(const Json& j) {
    if (cjson::write(j) != j.dump(-1, ' ', false, Json::error_handler_t::replace)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkWrite(Json(text));

    const Json expected = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    try {
        const Json got = cjson::read(text);
        if (expected.is_discarded() || !sameTree(got, expected)) std::abort();
        checkWrite(got);
    } catch (const cjson::DecodingError&) {
        // Refused: either not JSON, or nested deeper than the limit (in the
        // value, or in what follows a NUL that ends it).
        if (!expected.is_discarded() && depthOf(expected) <= cjson::kMaxDepth && text.find('\0') == std::string::npos)
            std::abort();
    }
    return 0;
}
