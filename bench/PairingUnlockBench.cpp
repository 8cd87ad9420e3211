// The Mac's two checks of a phone: an unlock response verified by the unlock
// authority against one bare OpenSSL P-256 verify of the same bytes, and a
// pairing request accepted by an offer against the bare primitives it must
// run (one X25519, one HKDF, one ChaCha20-Poly1305 open, one P-256 verify).
// The baselines get their keys parsed and contexts made outside the loop. Each
// is measured in turns with ours.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>

#include "BenchRatio.h"
#include "Companion/PairingOffer.h"
#include "Companion/PhonePairing.h"
#include "Companion/PhoneUnlock.h"
#include "Companion/UnlockAuthority.h"
#include "Companion/UnlockSignedData.h"
#include "Crypto/P256.h"

using namespace tarnwick;

namespace {

constexpr int kBatch = 64;

EVP_PKEY* p256PublicKey(const ByteVector& x963) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(x963.data()), x963.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

ByteVector rawToDer(const ByteVector& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    ByteVector der(static_cast<std::size_t>(i2d_ECDSA_SIG(sig, nullptr)));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return der;
}

int bareVerify(EVP_PKEY* key, const ByteVector& der, const ByteVector& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    const int ok = EVP_DigestVerify(ctx, der.data(), der.size(), data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    return ok;
}

struct UnlockSetup {
    Uuid macID = Uuid::random();
    std::shared_ptr<SoftwareSigningKey> signing =
        std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    PairedMac mac{macID, "Studio", ByteVector(32, 1), "Studio", Date{}};
    double uptime = 100;
    UnlockAuthority authority{macID, 30, -75, [this] { return uptime; },
                              [] { return std::chrono::system_clock::now(); }};

    // One challenge per phone (a phone holds one at a time), answered ahead.
    struct Pending {
        UnlockResponse response;
        SessionContext session;
        PairedPhone phone;
    };
    std::vector<Pending> batch() {
        std::vector<Pending> out;
        for (int i = 0; i < kBatch; ++i) {
            const PhoneIdentity phone{Uuid::random(), "Pocket", crypto::X25519PrivateKey::generate(), signing};
            const SessionContext session{phone.deviceID, ByteVector(32, static_cast<std::uint8_t>(i)),
                                         TransportKind::bluetooth};
            const UnlockChallenge c = authority.issueChallenge(session, true);
            out.push_back({PhoneUnlock::respond(c, phone, mac, session.binding, -60, c.issuedAt), session,
                           PairedPhone{phone.deviceID, "Pocket", {}, signing->publicKeyData(), Date{}}});
        }
        return out;
    }
};

// Each verify takes its own challenge: the batches made between them are not counted.
bench::Measured unlockVerify() {
    auto s = std::make_shared<UnlockSetup>();
    auto pending = std::make_shared<std::vector<UnlockSetup::Pending>>(s->batch());
    auto next = std::make_shared<std::size_t>(0);
    return {"UnlockVerify", [s, pending, next](int n) {
                double counted = 0;
                for (int done = 0; done < n;) {
                    if (*next == pending->size()) {
                        *pending = s->batch();
                        *next = 0;
                    }
                    const int run = std::min(n - done, static_cast<int>(pending->size() - *next));
                    const double start = bench::threadSeconds();
                    for (int i = 0; i < run; ++i) {
                        const auto& p = (*pending)[(*next)++];
                        s->authority.verify(p.response, p.session, p.phone, true);
                    }
                    counted += bench::threadSeconds() - start;
                    done += run;
                }
                return counted;
            }};
}

bench::Measured bareP256Verify() {
    UnlockSetup s;
    const auto p = s.batch().front();
    const UnlockChallenge& c = s.authority.issueChallenge(p.session, true);
    const ByteVector data =
        UnlockSignedData::make(s.macID, p.session.phoneID, c.challengeID, c.nonce, c.issuedAt, p.session.binding, -60);
    const ByteVector der = rawToDer(s.signing->sign(data, ""));
    const std::shared_ptr<EVP_PKEY> key(p256PublicKey(s.signing->publicKeyData()), EVP_PKEY_free);
    return {"BareP256Verify",
            bench::eachIteration([key, der, data] { benchmark::DoNotOptimize(bareVerify(key.get(), der, data)); })};
}

struct PairingSetup {
    Date now = std::chrono::system_clock::now();
    MacIdentity mac{Uuid::random(), "Studio", crypto::X25519PrivateKey::generate()};
    std::shared_ptr<SoftwareSigningKey> signing =
        std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    PhoneIdentity phone{Uuid::random(), "Pocket", crypto::X25519PrivateKey::generate(), signing};
    PairingOffer offer{mac, "Studio", now};
    PhonePairing::Request request = PhonePairing::makeRequest(offer.invitation(), phone, now);
};

bench::Measured pairingAccept() {
    auto s = std::make_shared<PairingSetup>();
    return {"PairingAccept", bench::eachIteration([s] {
                PairingOffer offer = s->offer;  // each accept uses its offer up
                benchmark::DoNotOptimize(offer.accept(s->request.request, s->mac, s->now));
            })};
}

// The primitives an accept runs, with keys parsed and contexts made ahead.
struct BarePairingPrimitives {
    PairingSetup s;
    const PairRequest& req = s.request.request;
    EVP_PKEY* ours =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, s.mac.privateKey.rawRepresentation().data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, req.ephemeralKey.data(), 32);
    const ByteVector info = PairingCrypto::keyInfo(s.mac.deviceID, s.mac.publicKeyData(), req.ephemeralKey);
    const ByteVector& salt = s.offer.invitation().secret;
    const std::size_t n = req.sealed.size() - 28;
    // The verified proof's bytes, prepared ahead as the baseline's input.
    const ByteVector plain = PairingCrypto::openBytes(req.sealed, s.request.pending.keys.phoneToMac, req.ephemeralKey);
    const PairRequestBody body =
        cjson::decode<PairRequestBody>(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    const ByteVector transcript = PairingCrypto::proofTranscript(
        s.mac.deviceID, s.mac.publicKeyData(), req.ephemeralKey, body.phoneID, body.transportKey, body.signingKey);
    const ByteVector der = rawToDer(body.proof);
    EVP_PKEY* signingKey = p256PublicKey(body.signingKey);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> opened = std::vector<std::uint8_t>(n);

    BarePairingPrimitives() = default;
    BarePairingPrimitives(const BarePairingPrimitives&) = delete;
    BarePairingPrimitives& operator=(const BarePairingPrimitives&) = delete;
    ~BarePairingPrimitives() {
        EVP_CIPHER_CTX_free(aead);
        EVP_KDF_free(kdf);
        EVP_PKEY_free(signingKey);
        EVP_PKEY_free(ours);
        EVP_PKEY_free(peer);
    }

    void once() {
        std::uint8_t shared[32], okm[64];
        std::size_t len = sizeof shared;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        EVP_PKEY_derive(ctx, shared, &len);
        EVP_PKEY_CTX_free(ctx);

        EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, sizeof shared),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
            OSSL_PARAM_construct_end()};
        EVP_KDF_derive(kctx, okm, sizeof okm, params);
        EVP_KDF_CTX_free(kctx);

        int outLen = 0;
        EVP_DecryptInit_ex(aead, EVP_chacha20_poly1305(), nullptr, okm, req.sealed.data());
        EVP_DecryptUpdate(aead, nullptr, &outLen, req.ephemeralKey.data(), 32);
        EVP_DecryptUpdate(aead, opened.data(), &outLen, req.sealed.data() + 12, static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(req.sealed.data() + 12 + n));
        benchmark::DoNotOptimize(EVP_DecryptFinal_ex(aead, opened.data() + outLen, &outLen));

        benchmark::DoNotOptimize(bareVerify(signingKey, der, transcript));
    }
};

bench::Measured barePairingPrimitives() {
    auto bare = std::make_shared<BarePairingPrimitives>();
    return {"BarePairingPrimitives", bench::eachIteration([bare] { bare->once(); })};
}

}  // namespace

int main() {
    bench::interleavedRatio(unlockVerify(), bareP256Verify(), 1.3, true);
    bench::interleavedRatio(pairingAccept(), barePairingPrimitives(), 1.5, true);
    return bench::exitStatus();
}
