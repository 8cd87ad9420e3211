#include "Companion/ProvenAddresses.h"

#include <algorithm>
#include <optional>

#include "Companion/HandshakeAdmission.h"
#include "Defaults.h"

namespace tarnwick {

namespace {

constexpr const char* kKey = "companion.provenAddresses";
// Longer than any address with its interface ("fe80::...%name") or a
// Bluetooth central's name.
constexpr std::size_t kLongestAddress = 128;

bool isAddress(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= kLongestAddress &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c != '\x7f'; });
}

struct List {
    Uuid phone;
    std::vector<std::string> addresses;
};

// The stored list when it is whole.
std::optional<List> stored(const Defaults& defaults) {
    const auto list = defaults.dictionary(kKey);
    if (!list) return std::nullopt;
    const auto owner = list->find("phone");
    const auto addresses = list->find("addresses");
    if (owner == list->end() || !owner->is_string() || addresses == list->end() || !addresses->is_array() ||
        addresses->size() > HandshakeAdmission::kProvenKeys ||
        !std::all_of(addresses->begin(), addresses->end(), isAddress))
        return std::nullopt;
    const auto phone = Uuid::parse(owner->get_ref<const std::string&>());
    if (!phone) return std::nullopt;
    List out{*phone, {}};
    for (const auto& a : *addresses) out.addresses.push_back(a.get<std::string>());
    return out;
}

// The stored list when it is whole and this phone's.
std::optional<std::vector<std::string>> stored(const Defaults& defaults, const Uuid& phone) {
    auto list = stored(defaults);
    if (!list || list->phone != phone) return std::nullopt;
    return std::move(list->addresses);
}

}  // namespace

std::optional<Uuid> ProvenAddresses::phone() const {
    const auto list = stored(*defaults_);
    return list ? std::optional(list->phone) : std::nullopt;
}

std::vector<std::string> ProvenAddresses::load(const Uuid& phone) const {
    return stored(*defaults_, phone).value_or(std::vector<std::string>{});
}

bool ProvenAddresses::record(const Uuid& phone, const std::string& address) {
    if (!isAddress(address)) return false;
    auto list = stored(*defaults_, phone);
    const bool replaced = !list;
    std::vector<std::string> addresses = list.value_or(std::vector<std::string>{});
    if (!addresses.empty() && addresses.back() == address) return false;
    std::erase(addresses, address);
    addresses.push_back(address);
    if (addresses.size() > HandshakeAdmission::kProvenKeys)
        addresses.erase(addresses.begin(),
                        addresses.begin() + static_cast<std::ptrdiff_t>(addresses.size() - HandshakeAdmission::kProvenKeys));
    defaults_->setDictionary(kKey, nlohmann::json{{"phone", phone.string()}, {"addresses", addresses}});
    return replaced;
}

void ProvenAddresses::forget() {
    defaults_->remove(kKey);
}

}  // namespace tarnwick
