#include "LinkFrame.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "CompanionError.h"
#include "CompanionJson.h"
#include "FrameConnection.h"

namespace tarnwick {

namespace {

using cjson::Json;

constexpr std::array<std::string_view, 7> kCaseNames{"pairRequest",    "pairAccept", "clientHello", "serverHello",
                                                     "clientFinished", "record",     "refused"};

Json payloadOf(const PairRequest& v) {
    Json o = Json::object();
    cjson::put(o, "macID", v.macID);
    cjson::put(o, "ephemeralKey", v.ephemeralKey);
    cjson::put(o, "sealed", v.sealed);
    return o;
}
Json payloadOf(const PairAccept& v) {
    Json o = Json::object();
    cjson::put(o, "sealed", v.sealed);
    return o;
}
Json payloadOf(const ClientHello& v) { return cjson::Codec<ClientHello>::encode(v); }
Json payloadOf(const ServerHello& v) { return cjson::Codec<ServerHello>::encode(v); }
Json payloadOf(const ClientFinished& v) { return cjson::Codec<ClientFinished>::encode(v); }
Json payloadOf(const LinkRecord& v) { return cjson::Codec<ByteVector>::encode(v.sealed); }
Json payloadOf(const LinkRefused& v) { return cjson::Codec<LinkRefusal>::encode(v.reason); }

LinkFrame::Value payloadFrom(std::size_t caseIndex, const Json& p) {
    switch (caseIndex) {
        case 0: {
            const Json& o = cjson::object(p);
            return PairRequest{cjson::field<Uuid>(o, "macID"), cjson::field<ByteVector>(o, "ephemeralKey"),
                               cjson::field<ByteVector>(o, "sealed")};
        }
        case 1: return PairAccept{cjson::field<ByteVector>(cjson::object(p), "sealed")};
        case 2: return cjson::Codec<ClientHello>::decode(p);
        case 3: return cjson::Codec<ServerHello>::decode(p);
        case 4: return cjson::Codec<ClientFinished>::decode(p);
        case 5: return LinkRecord{cjson::Codec<ByteVector>::decode(p)};
        default: return LinkRefused{cjson::Codec<LinkRefusal>::decode(p)};
    }
}

std::optional<std::size_t> caseIndex(std::string_view key) {
    for (std::size_t i = 0; i < kCaseNames.size(); ++i)
        if (kCaseNames[i] == key) return i;
    return std::nullopt;
}

struct Malformed {};

// One pass over the text: the parser's callback refuses deep nesting and
// notices a case member that appears twice at the top level, which a JSON
// object would otherwise silently collapse into its last occurrence.
Json parseFrame(std::string_view text) {
    bool duplicateCase = false;
    std::array<bool, kCaseNames.size()> seen{};
    const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= cjson::kMaxDepth)
            throw Malformed{};
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            if (auto i = caseIndex(parsed.get_ref<const std::string&>())) {
                if (seen[*i]) duplicateCase = true;
                seen[*i] = true;
            }
        }
        return true;
    };
    Json j = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
    if (j.is_discarded() || duplicateCase) throw Malformed{};
    return j;
}

// Records carry every message of a session, so their exact, canonical form
// is written and read directly; base64 text needs no escaping, so this is
// byte for byte what the general writer produces. Anything else goes through
// the general reader.
constexpr std::string_view kRecordHead = R"({"record":{"_0":")";
constexpr std::string_view kRecordTail = R"("}})";

}  // namespace

ByteVector LinkFrame::encoded() const {
    if (const auto* record = as<LinkRecord>()) {
        const std::size_t textSize = base64Length(record->sealed.size());
        ByteVector out(kRecordHead.size() + textSize + kRecordTail.size());
        const auto text = std::copy(kRecordHead.begin(), kRecordHead.end(), out.begin());
        base64EncodeInto(record->sealed, std::span(reinterpret_cast<char*>(&*text), textSize));
        std::copy(kRecordTail.begin(), kRecordTail.end(), text + static_cast<std::ptrdiff_t>(textSize));
        return out;
    }
    Json inner = std::visit([](const auto& v) { return payloadOf(v); }, value);
    Json o = Json::object();
    o[std::string(kCaseNames[value.index()])] = Json{{"_0", std::move(inner)}};
    const std::string text = cjson::write(o);
    return ByteVector(text.begin(), text.end());
}

LinkFrame LinkFrame::decode(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.size() >= kRecordHead.size() + kRecordTail.size() && text.starts_with(kRecordHead) &&
        text.ends_with(kRecordTail)) {
        const auto body = text.substr(kRecordHead.size(), text.size() - kRecordHead.size() - kRecordTail.size());
        if (auto sealed = base64Decode(body)) return LinkFrame{LinkRecord{std::move(*sealed)}};
        // Neither a quote nor a backslash is base64, so only a body holding
        // one can still be a record in another spelling.
        if (body.find('"') == std::string_view::npos && body.find('\\') == std::string_view::npos)
            throw CompanionError::frameMalformed();
    }
    try {
        const Json j = parseFrame(text);
        if (!j.is_object()) throw Malformed{};
        const Json* member = nullptr;
        std::size_t index = 0;
        for (const auto& [key, v] : j.items()) {
            if (auto i = caseIndex(key)) {
                if (member) throw Malformed{};
                member = &v;
                index = *i;
            }
        }
        if (!member || !member->is_object()) throw Malformed{};
        const auto inner = member->find("_0");
        if (inner == member->end() || inner->is_null()) throw Malformed{};
        return LinkFrame{payloadFrom(index, *inner)};
    } catch (const Malformed&) {
    } catch (const cjson::DecodingError&) {
    } catch (const Json::exception&) {
    }
    throw CompanionError::frameMalformed();
}

void sendFrame(FrameConnection& connection, const LinkFrame& frame) { connection.send(frame.encoded()); }

LinkFrame receiveFrame(FrameConnection& connection, std::stop_token stop, Deadline deadline) {
    const ByteVector bytes = connection.receive(std::move(stop), deadline);
    LinkFrame frame = LinkFrame::decode(bytes);
    if (const auto* r = frame.as<LinkRefused>()) throw CompanionError::refusedByPeer(r->reason);
    return frame;
}

}  // namespace tarnwick
