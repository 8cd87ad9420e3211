#include "Auth/PasswordRecord.h"

#include <limits>

#include "Companion/CompanionJson.h"

namespace tarnwick {

namespace {

std::optional<ByteVector> bytesField(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return base64Decode(it->get_ref<const std::string&>());
}

}  // namespace

std::string PasswordRecord::encoded() const {
    nlohmann::json object = {
        {"iterations", iterations},
        {"passwordHash", base64Encode(passwordHash)},
        {"passwordSalt", base64Encode(passwordSalt)},
        {"recoveryHash", base64Encode(recoveryHash)},
        {"recoverySalt", base64Encode(recoverySalt)},
    };
    return cjson::write(object);
}

std::optional<PasswordRecord> PasswordRecord::decode(std::string_view json) {
    nlohmann::json object;
    try {
        object = cjson::read(json);  // bounded nesting
    } catch (const cjson::DecodingError&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;

    PasswordRecord record;
    const auto rounds = object.find("iterations");
    if (rounds == object.end()) return std::nullopt;
    if (rounds->is_number_unsigned()) {
        const auto value = rounds->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        record.iterations = static_cast<std::int64_t>(value);
    } else if (rounds->is_number_integer()) {
        record.iterations = rounds->get<std::int64_t>();
    } else {
        return std::nullopt;
    }

    auto passwordSalt = bytesField(object, "passwordSalt");
    auto passwordHash = bytesField(object, "passwordHash");
    auto recoverySalt = bytesField(object, "recoverySalt");
    auto recoveryHash = bytesField(object, "recoveryHash");
    if (!passwordSalt || !passwordHash || !recoverySalt || !recoveryHash) return std::nullopt;
    record.passwordSalt = std::move(*passwordSalt);
    record.passwordHash = std::move(*passwordHash);
    record.recoverySalt = std::move(*recoverySalt);
    record.recoveryHash = std::move(*recoveryHash);
    return record;
}

}  // namespace tarnwick
