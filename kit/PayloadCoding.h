#pragma once
// Building blocks that the payload records share on top of the companion JSON
// rules: a codec for plain enumerations backed by one raw-text table, and a
// codec for enumerations whose cases carry values (std::variant of small
// structs, each naming its case in kCase).

#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "Companion/CompanionJson.h"

namespace tarnwick {

template <class E, const cjson::RawTable<E>& Table>
struct RawTableCodec {
    static cjson::Json encode(E v) { return Table.encode(v); }
    static E decode(const cjson::Json& j) { return Table.decode(j); }
};

// A case without values (an empty struct) is written as {} and read from any
// object; the others go through their own Codec for the object of labels.
template <class V>
struct CaseCodec;

template <class... Ts>
struct CaseCodec<std::variant<Ts...>> {
    using Variant = std::variant<Ts...>;

    static cjson::Json encode(const Variant& v) {
        return std::visit(
            [](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_empty_v<C>)
                    return cjson::makeCase(C::kCase);
                else
                    return cjson::makeCase(C::kCase, cjson::Codec<C>::encode(c));
            },
            v);
    }

    static Variant decode(const cjson::Json& j) {
        const auto found = cjson::readCase(j, {std::string_view(Ts::kCase)...});
        std::optional<Variant> out;
        (decodeIf<Ts>(found, out), ...);
        return std::move(*out);  // readCase matched exactly one of the names
    }

private:
    template <class C>
    static void decodeIf(const cjson::CaseValue& found, std::optional<Variant>& out) {
        if (out || found.name != C::kCase) return;
        if constexpr (std::is_empty_v<C>)
            out.emplace(std::in_place_type<C>);
        else
            out.emplace(std::in_place_type<C>, cjson::Codec<C>::decode(*found.values));
    }
};

}  // namespace tarnwick
