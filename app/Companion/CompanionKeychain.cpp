#include "Companion/CompanionKeychain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Storage/SupportFolder.h"

namespace tarnwick {

namespace {

using Json = nlohmann::ordered_json;

// Seconds from the Unix epoch to 1 January 2001, 00:00 UTC.
constexpr double kReferenceEpoch = 978'307'200.0;

void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

double referenceSeconds(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() - kReferenceEpoch;
}

Date fromReferenceSeconds(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds + kReferenceEpoch)));
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<ByteVector> base64Member(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return base64Decode(v->get_ref<const std::string&>());
}

}  // namespace

CompanionKeychain::Failure CompanionKeychain::Failure::status(SecretStoreError::Kind kind) {
    return Failure(Case::status, kind, std::string("status(") + SecretStoreError::name(kind) + ")");
}

CompanionKeychain::Failure CompanionKeychain::Failure::corrupt() {
    return Failure(Case::corrupt, std::nullopt, "corrupt");
}

std::string CompanionKeychain::serviceName() {
    return std::string(kBundleIdentifier) + ".companion";
}

std::optional<crypto::SecretBytes> CompanionKeychain::read(const char* account) {
    try {
        return store_.read(serviceName(), account);
    } catch (const SecretStoreError& e) {
        throw Failure::status(e.kind());
    }
}

void CompanionKeychain::write(const char* account, std::span<const std::uint8_t> data) {
    try {
        store_.write(serviceName(), account, data);
    } catch (const SecretStoreError& e) {
        throw Failure::status(e.kind());
    }
}

MacIdentity CompanionKeychain::parseIdentity(const crypto::SecretBytes& stored, const std::string& name) {
    std::optional<Uuid> deviceID;
    std::optional<crypto::X25519PrivateKey> key;
    try {
        const Json json = Json::parse(stored.span().begin(), stored.span().end());
        if (json.is_object()) {
            if (const Json* id = member(json, "deviceID"); id && id->is_string())
                deviceID = Uuid::parse(id->get_ref<const std::string&>());
            if (auto raw = base64Member(json, "privateKey")) {
                key = crypto::X25519PrivateKey::fromRaw(*raw);
                std::fill(raw->begin(), raw->end(), 0);
            }
        }
    } catch (const Json::exception&) {
    }
    if (!deviceID || !key) throw Failure::corrupt();
    return MacIdentity{*deviceID, name, std::move(*key)};
}

std::optional<Uuid> CompanionKeychain::storedIdentityID() {
    const auto stored = read(identityAccount);
    if (!stored) return std::nullopt;
    return parseIdentity(*stored, "").deviceID;
}

void CompanionKeychain::deleteIdentity() {
    try {
        store_.remove(serviceName(), identityAccount);
    } catch (const SecretStoreError& e) {
        throw Failure::status(e.kind());
    }
}

MacIdentity CompanionKeychain::loadOrCreateIdentity(const std::string& name, std::optional<MacIdentity>* unconfirmed) {
    if (auto stored = read(identityAccount)) {
        MacIdentity identity = parseIdentity(*stored, name);
        if (unconfirmed) unconfirmed->reset();
        return identity;
    }

    MacIdentity identity = unconfirmed && *unconfirmed
                               ? MacIdentity{(*unconfirmed)->deviceID, name, (*unconfirmed)->privateKey}
                               : MacIdentity{Uuid::random(), name, crypto::X25519PrivateKey::generate()};
    if (unconfirmed) *unconfirmed = identity;
    // Built by hand so that the one copy of the key in text is wiped after use.
    std::string json = R"({"deviceID":")" + identity.deviceID.string() + R"(","privateKey":")";
    {
        const crypto::SecretBytes raw = identity.privateKey.rawRepresentation();
        std::string encoded = base64Encode(raw.span());
        json += encoded;
        wipe(encoded);
    }
    json += "\"}";
    try {
        write(identityAccount, asBytes(json));
    } catch (...) {
        wipe(json);
        throw;
    }
    wipe(json);
    if (unconfirmed) unconfirmed->reset();
    return identity;
}

std::string CompanionKeychain::encodePairedPhone(const PairedPhone& phone) {
    Json json;
    json["deviceID"] = phone.deviceID.string();
    json["name"] = phone.name;
    json["transportPublicKey"] = base64Encode(phone.transportPublicKey);
    json["signingPublicKey"] = base64Encode(phone.signingPublicKey);
    json["pairedAt"] = referenceSeconds(phone.pairedAt);
    return json.dump();
}

std::optional<PairedPhone> CompanionKeychain::decodePairedPhone(std::span<const std::uint8_t> bytes) {
    try {
        const Json json = Json::parse(bytes.begin(), bytes.end());
        if (!json.is_object()) return std::nullopt;
        const Json* id = member(json, "deviceID");
        const Json* name = member(json, "name");
        const Json* pairedAt = member(json, "pairedAt");
        auto transport = base64Member(json, "transportPublicKey");
        auto signing = base64Member(json, "signingPublicKey");
        if (!id || !id->is_string() || !name || !name->is_string() || !pairedAt || !pairedAt->is_number() ||
            !transport || !signing)
            return std::nullopt;
        auto deviceID = Uuid::parse(id->get_ref<const std::string&>());
        const double seconds = pairedAt->get<double>();
        // A date beyond what the clock type holds is as damaged as a wrong type.
        if (!deviceID || !std::isfinite(seconds) || std::abs(seconds) > 1e11) return std::nullopt;
        return PairedPhone{*deviceID, name->get<std::string>(), std::move(*transport), std::move(*signing),
                           fromReferenceSeconds(seconds)};
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<PairedPhone> CompanionKeychain::pairedPhone(const std::string& account) {
    std::optional<crypto::SecretBytes> stored;
    try {
        stored = read(account.c_str());
    } catch (const Failure&) {
        return std::nullopt;
    }
    if (!stored) return std::nullopt;
    return decodePairedPhone(stored->span());
}

void CompanionKeychain::savePairedPhone(const PairedPhone& phone, const std::string& account) {
    const std::string json = encodePairedPhone(phone);
    write(account.c_str(), asBytes(json));
}

std::string CompanionKeychain::newPhoneAccount() {
    return std::string(pairedPhoneAccount) + "." + Uuid::random().string();
}

bool CompanionKeychain::isPhoneAccount(const std::string& account) {
    const std::string_view legacy = pairedPhoneAccount;
    return account.starts_with(legacy) && (account.size() == legacy.size() || account[legacy.size()] == '.');
}

std::vector<std::string> CompanionKeychain::phoneAccounts() {
    std::vector<std::string> accounts;
    try {
        accounts = store_.accounts(serviceName());
    } catch (const SecretStoreError& e) {
        throw Failure::status(e.kind());
    }
    std::erase_if(accounts, [](const std::string& a) { return !isPhoneAccount(a); });
    return accounts;
}

void CompanionKeychain::deletePhone(const std::string& account) {
    try {
        store_.remove(serviceName(), account);
    } catch (const SecretStoreError& e) {
        throw Failure::status(e.kind());
    }
}

void CompanionKeychain::deletePhonesExcept(const std::set<std::string>& keep) {
    for (const auto& account : phoneAccounts())
        if (!keep.contains(account)) deletePhone(account);
}

void CompanionKeychain::deletePairedPhone() {
    try {
        deletePhonesExcept({});
    } catch (const Failure&) {
    }
}

void CompanionKeychain::deletePairedPhoneIf(const std::function<bool(const PairedPhone&)>& match) {
    for (const auto& account : phoneAccounts()) {
        const auto stored = read(account.c_str());
        if (!stored) continue;
        const auto phone = decodePairedPhone(stored->span());
        if (!phone || !match(*phone)) continue;
        try {
            store_.remove(serviceName(), account);
        } catch (const SecretStoreError& e) {
            throw Failure::status(e.kind());
        }
    }
}

namespace {

void note(std::string& notDeleted, const std::string& what, const std::string& error) {
    notDeleted += std::string(notDeleted.empty() ? "" : ", ") + what + ": " + error;
}

}  // namespace

std::string CompanionKeychain::deletePhonesReporting() {
    std::string notDeleted;
    std::vector<std::string> accounts;
    try {
        accounts = store_.accounts(serviceName());
    } catch (const SecretStoreError& e) {
        note(notDeleted, pairedPhoneAccount, e.what());
    }
    std::erase_if(accounts, [](const std::string& a) { return !isPhoneAccount(a); });
    for (const auto& account : accounts) {
        try {
            store_.remove(serviceName(), account);
        } catch (const SecretStoreError& e) {
            note(notDeleted, account, e.what());
        }
    }
    return notDeleted;
}

std::string CompanionKeychain::deleteAllReporting() {
    // The phones first, the identity last.
    std::string notDeleted = deletePhonesReporting();
    try {
        store_.remove(serviceName(), identityAccount);
    } catch (const SecretStoreError& e) {
        note(notDeleted, identityAccount, e.what());
    }
    return notDeleted;
}

void CompanionKeychain::deleteAll() {
    deleteAllReporting();
}

}  // namespace tarnwick
