// The record channel's seal+open against raw ChaCha20-Poly1305 through
// OpenSSL with one reused context, at 64 B and 16 KiB; and one full session
// handshake (both sides) against ten raw X25519 derivations.

#include <openssl/evp.h>

#include <memory>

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

void RecordChannel(benchmark::State& state) {
    const ByteVector plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    const ByteVector binding(32, 1);
    SecureChannel mac(SessionKeys{key32(1), key32(2), binding});
    SecureChannel phone(SessionKeys{key32(2), key32(1), binding});
    for (auto _ : state) {
        const ByteVector record = mac.seal(plaintext);
        benchmark::DoNotOptimize(phone.open(record));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RecordChannel)->Arg(64)->Arg(16384)->Repetitions(5)->ReportAggregatesOnly(true);

// Raw AEAD: the same nonce layout and AAD size, no framing, no allocation of
// contexts per call.
void RawChaChaPoly(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const ByteVector plaintext(n, 0x5A);
    std::uint8_t key[32] = {1}, nonce[12] = {0}, aad[26] = {0}, tag[16];
    std::vector<std::uint8_t> sealed(n), opened(n);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    std::uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
        int len = 0;
        EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nonce);
        EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad);
        EVP_EncryptUpdate(enc, sealed.data(), &len, plaintext.data(), static_cast<int>(n));
        EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nonce);
        EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof aad);
        EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec, opened.data() + len, &len));
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RawChaChaPoly)->Arg(64)->Arg(16384)->Repetitions(5)->ReportAggregatesOnly(true);

void FullHandshake(benchmark::State& state) {
    const auto macKey = crypto::X25519PrivateKey::generate();
    const auto phoneKey = crypto::X25519PrivateKey::generate();
    const Uuid macID = Uuid::random(), phoneID = Uuid::random();
    auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    const MacIdentity mac{macID, "Studio", macKey};
    const PhoneIdentity phone{phoneID, "Phone", phoneKey, signer};
    const PairedPhone pairedPhone{phoneID, "Phone", phoneKey.publicKeyRaw(), signer->publicKeyData(), Date{}};
    const PairedMac pairedMac{macID, "Studio", macKey.publicKeyRaw(), "Studio", Date{}};
    const HandshakeResponder::PairedPhoneLookup lookup = [&](const Uuid&) { return std::optional(pairedPhone); };
    for (auto _ : state) {
        const HandshakeInitiator initiator(phone, pairedMac);
        const HandshakeResponder responder(initiator.hello(), mac, lookup);
        const auto finished = initiator.finish(responder.serverHello());
        benchmark::DoNotOptimize(responder.finish(finished.clientFinished));
    }
}
BENCHMARK(FullHandshake)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void TenRawX25519(benchmark::State& state) {
    EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    std::uint8_t secret[32];
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
            std::size_t len = sizeof secret;
            EVP_PKEY_derive_init(ctx);
            EVP_PKEY_derive_set_peer(ctx, b);
            EVP_PKEY_derive(ctx, secret, &len);
            EVP_PKEY_CTX_free(ctx);
        }
        benchmark::DoNotOptimize(secret);
    }
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}
BENCHMARK(TenRawX25519)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::reportRatio(reporter, "RecordChannel/64", "RawChaChaPoly/64", 0.85, false);
    bench::reportRatio(reporter, "RecordChannel/16384", "RawChaChaPoly/16384", 0.95, false);
    bench::reportRatio(reporter, "FullHandshake", "TenRawX25519", 1.1, true);
    benchmark::Shutdown();
    return bench::exitStatus();
}
