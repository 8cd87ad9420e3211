#pragma once
// A small RFC 3986 reader for the one URL the companion reads from outside
// (the scanned pairing invitation): splits an absolute URL into its parts,
// refuses characters the grammar does not allow and malformed percent
// escapes, and percent-decodes what the caller asks for. Stateless; any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

struct UrlComponents {
    struct QueryItem {
        std::string name;                  // percent-decoded
        std::optional<std::string> value;  // percent-decoded; absent when the item has no "="
    };

    std::optional<std::string> scheme;  // as written
    std::optional<std::string> host;    // percent-decoded; absent without an authority
    std::optional<std::string> port;    // digits as written
    std::string path;                   // as written
    std::optional<std::string> query;   // as written, without "?"
    std::optional<std::string> fragment;

    // nullopt for text that is not a URI reference under RFC 3986.
    static std::optional<UrlComponents> parse(std::string_view text);

    // The query split at "&" into items, each at its first "=". No query gives
    // no items; an empty query gives none either.
    std::vector<QueryItem> queryItems() const;
};

// "%XX" sequences decoded to their bytes; nullopt when a "%" is not followed
// by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tarnwick
