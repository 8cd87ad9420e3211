#pragma once
// The phone in the companion's tests: the kit's own phone link over a real
// connection to the controller, and the helpers that keep the GUI thread
// serving the controller's posts while a phone step blocks.

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "Companion/CompanionKeychain.h"
#include "Companion/DeviceIdentity.h"
#include "Companion/PairedDevices.h"
#include "Companion/SecureSession.h"
#include "EventLoopWait.h"
#include "Message.h"

namespace tarnwick::test {

using namespace std::chrono_literals;

// Runs a blocking phone step off the GUI thread while the GUI thread keeps
// serving the controller's posts.
template <class F>
auto whileServing(F f) {
    auto result = std::async(std::launch::async, std::move(f));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return result.get();
}

inline bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return waitUntil(done, static_cast<int>(limit.count()));
}

struct Phone {
    PhoneIdentity identity;
    PairedMac mac;
    std::shared_ptr<SecureSession> session;

    Message receive(double seconds = 10) {
        return whileServing([this, seconds] { return session->receive({}, Deadline::after(seconds)); });
    }
    // The next message that is not a status broadcast.
    Message receiveAnswer() {
        for (;;) {
            Message m = receive();
            if (!m.as<Status>()) return m;
        }
    }
};

// A phone whose record is in `store` before the controller starts, as
// pairing leaves it, with the desktop's identity (made when there is none).
inline Phone pairedPhoneIn(SecretStore& store, const std::string& name = "Ada's phone",
                           std::chrono::system_clock::time_point pairedAt = std::chrono::system_clock::now()) {
    CompanionKeychain keychain(store);
    const MacIdentity mac = keychain.loadOrCreateIdentity("Studio");
    auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    PhoneIdentity phone{Uuid::random(), name, crypto::X25519PrivateKey::generate(), signer};
    keychain.savePairedPhone(
        PairedPhone{phone.deviceID, name, phone.transportPublicKeyData(), signer->publicKeyData(), pairedAt});
    return Phone{phone, PairedMac{mac.deviceID, mac.name, mac.publicKeyData(), "", pairedAt}, nullptr};
}

}  // namespace tarnwick::test
