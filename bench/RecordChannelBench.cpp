// The record channel's seal+open against raw ChaCha20-Poly1305 through
// OpenSSL with one reused context, at 64 B and 16 KiB; and one full session
// handshake (both sides) against the raw X25519 work it cannot do without:
// two ephemeral keys made, four public keys read from bytes, eight
// agreements.

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "Companion/Handshake.h"
#include "Companion/SecureChannel.h"
#include "Crypto/P256.h"
#include "Crypto/X25519.h"

using namespace tarnwick;

namespace {

crypto::SecretBytes key32(std::uint8_t seed) {
    ByteVector k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
    return crypto::SecretBytes(k);
}

struct RecordChannel {
    const ByteVector plaintext;
    const ByteVector binding = ByteVector(32, 1);
    SecureChannel mac{SessionKeys{key32(1), key32(2), binding}};
    SecureChannel phone{SessionKeys{key32(2), key32(1), binding}};

    explicit RecordChannel(std::size_t n) : plaintext(n, 0x5A) {}
    void once() {
        const ByteVector record = mac.seal(plaintext);
        benchmark::DoNotOptimize(phone.open(record));
    }
};

bench::Measured recordChannel(std::size_t n) {
    auto channel = std::make_shared<RecordChannel>(n);
    return {"RecordChannel/" + std::to_string(n), bench::eachIteration([channel] { channel->once(); })};
}

// Raw AEAD: the same nonce layout and AAD size, no framing, no allocation.
// Each direction's context is made for the cipher once and only given its key
// and nonce on every call, as the channel's sealer and opener are: a baseline
// that looked the cipher up again on every call would be slower by about as
// much as the whole record at 64 B, and would pass a channel twice as slow.
struct RawChaChaPoly {
    const std::size_t n;
    const ByteVector plaintext;
    std::uint8_t key[32] = {1}, nonce[12] = {0}, aad[26] = {0}, tag[16] = {};
    std::vector<std::uint8_t> sealed, opened;
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    std::uint64_t seq = 0;

    explicit RawChaChaPoly(std::size_t size) : n(size), plaintext(size, 0x5A), sealed(size), opened(size) {
        EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
        EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_IVLEN, sizeof nonce, nullptr);
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_IVLEN, sizeof nonce, nullptr);
    }
    RawChaChaPoly(const RawChaChaPoly&) = delete;
    RawChaChaPoly& operator=(const RawChaChaPoly&) = delete;
    ~RawChaChaPoly() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }

    void once() {
        ++seq;
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
        int len = 0;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, key, nonce);
        EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad);
        EVP_EncryptUpdate(enc, sealed.data(), &len, plaintext.data(), static_cast<int>(n));
        EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, key, nonce);
        EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof aad);
        EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec, opened.data() + len, &len));
    }
};

bench::Measured rawChaChaPoly(std::size_t n) {
    auto raw = std::make_shared<RawChaChaPoly>(n);
    return {"RawChaChaPoly/" + std::to_string(n), bench::eachIteration([raw] { raw->once(); })};
}

struct FullHandshake {
    const crypto::X25519PrivateKey macKey = crypto::X25519PrivateKey::generate();
    const crypto::X25519PrivateKey phoneKey = crypto::X25519PrivateKey::generate();
    const Uuid macID = Uuid::random(), phoneID = Uuid::random();
    const std::shared_ptr<SoftwareSigningKey> signer =
        std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    const MacIdentity mac{macID, "Studio", macKey};
    const PhoneIdentity phone{phoneID, "Phone", phoneKey, signer};
    const PairedPhone pairedPhone{phoneID, "Phone", phoneKey.publicKeyRaw(), signer->publicKeyData(), Date{}};
    const PairedMac pairedMac{macID, "Studio", macKey.publicKeyRaw(), "Studio", Date{}};
    const HandshakeResponder::PairedPhoneLookup lookup = [this](const Uuid&) { return std::optional(pairedPhone); };

    void once() const {
        const HandshakeInitiator initiator(phone, pairedMac);
        const HandshakeResponder responder(initiator.hello(), mac, lookup);
        const auto finished = initiator.finish(responder.serverHello());
        benchmark::DoNotOptimize(responder.finish(finished.clientFinished));
    }
};

bench::Measured fullHandshake() {
    auto handshake = std::make_shared<FullHandshake>();
    return {"FullHandshake", bench::eachIteration([handshake] { handshake->once(); })};
}

struct BareHandshakePrimitives {
    EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    std::uint8_t peer[32] = {};
    std::uint8_t secret[32] = {};

    BareHandshakePrimitives() {
        EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        std::size_t len = sizeof peer;
        EVP_PKEY_get_raw_public_key(b, peer, &len);
        EVP_PKEY_free(b);
    }
    BareHandshakePrimitives(const BareHandshakePrimitives&) = delete;
    BareHandshakePrimitives& operator=(const BareHandshakePrimitives&) = delete;
    ~BareHandshakePrimitives() { EVP_PKEY_free(a); }

    void once() {
        for (int i = 0; i < 2; ++i) EVP_PKEY_free(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        for (int k = 0; k < 4; ++k) {
            EVP_PKEY* b = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer, sizeof peer);
            for (int i = 0; i < 2; ++i) {
                EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
                std::size_t len = sizeof secret;
                EVP_PKEY_derive_init(ctx);
                EVP_PKEY_derive_set_peer(ctx, b);
                EVP_PKEY_derive(ctx, secret, &len);
                EVP_PKEY_CTX_free(ctx);
            }
            EVP_PKEY_free(b);
        }
        benchmark::DoNotOptimize(secret);
    }
};

bench::Measured bareHandshakePrimitives() {
    auto raw = std::make_shared<BareHandshakePrimitives>();
    return {"BareHandshakePrimitives", bench::eachIteration([raw] { raw->once(); })};
}

}  // namespace

int main() {
    // What the channel adds to the raw AEAD is its record's framing and two
    // buffers made per call: quiet, 93.5-94.0 % of the raw throughput at 64 B
    // and 95.8-96.1 % at 16 KiB; at load 9 (eight busy loops) 93.0-93.8 % and
    // 95.6-96.1 %. Each aim is a tenth under the middle quiet figure: a
    // channel that does an eighth more work misses it. (Against a baseline
    // that looked its cipher up again on every call, the channel read
    // 162-181 % at 64 B, and aims of 85 and 95 % would have passed a channel
    // twice as slow.)
    bench::interleavedRatio(recordChannel(64), rawChaChaPoly(64), 0.85, false);
    bench::interleavedRatio(recordChannel(16384), rawChaChaPoly(16384), 0.86, false);
    bench::interleavedRatio(fullHandshake(), bareHandshakePrimitives(), 1.1, true);
    return bench::exitStatus();
}
