#pragma once
// The addresses from which the paired phone completed a session, kept with
// its pairing in the user defaults, so that after a restart admission knows
// the phone at its usual address at once and a crowd of fresh addresses
// cannot keep it out there. Not secret: they are what the network shows.
//
// One list, naming the phone it belongs to; a list naming another phone is
// not this phone's and is replaced by its first address. At most
// HandshakeAdmission::kProvenKeys addresses, the least recently used going
// first. Whatever else is stored there (damaged, too long, of another kind)
// is taken as no list.
//
// Any thread (the defaults serialise their own reads and writes).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Uuid.h"

namespace tarnwick {

class Defaults;

class ProvenAddresses {
public:
    explicit ProvenAddresses(std::shared_ptr<Defaults> defaults) : defaults_(std::move(defaults)) {}

    // The phone the stored list names, when the list is readable.
    std::optional<Uuid> phone() const;
    // The phone's addresses, the most recently used last; none when the
    // stored list is another phone's or unreadable.
    std::vector<std::string> load(const Uuid& phone) const;
    // The phone completed a session from `address`. True when the stored
    // list was not this phone's (it is now).
    bool record(const Uuid& phone, const std::string& address);
    void forget();

private:
    const std::shared_ptr<Defaults> defaults_;
};

}  // namespace tarnwick
