// Scanned pairing URLs: parsing may fail only with the invitation's own two
// errors, and whatever parses meets every limit and survives a round trip.

#include <cstdlib>
#include <string_view>

#include "Companion/CompanionError.h"
#include "Companion/Graphemes.h"
#include "Companion/PairingInvitation.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const PairingInvitation inv = PairingInvitation::fromUrlString(text);
        const auto name = graphemes::count(inv.macName, 64);
        const auto service = graphemes::count(inv.serviceName, 63);
        if (inv.version != 1 || inv.macKey.size() != 32 || inv.secret.size() != 32 || name == 0 || name > 64 ||
            service == 0 || service > 63)
            std::abort();
        if (!(PairingInvitation::fromUrlString(inv.urlString()) == inv)) std::abort();
    } catch (const CompanionError& e) {
        if (e.code() != CompanionError::Code::invitationMalformed &&
            e.code() != CompanionError::Code::invitationUnsupportedVersion)
            std::abort();
    }
    return 0;
}
