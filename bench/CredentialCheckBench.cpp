// The credential check (a 120,000-round salted SHA-256 chain) against a bare
// loop of the same SHA-256 calls. The chain should cost no more than the
// digests themselves: one context reused, nothing allocated per round.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "Auth/PasswordStore.h"
#include "BenchRatio.h"

using namespace tarnwick;

namespace {

const std::array<std::uint8_t, 16> kSalt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::int64_t kRounds = PasswordStore::kDefaultIterations;

bench::Measured credentialCheck() {
    return {"CredentialCheck", bench::eachIteration([] {
                benchmark::DoNotOptimize(PasswordStore::hash("correct horse battery", kSalt, kRounds));
            })};
}

// The same digest calls, hand-rolled with the cheapest OpenSSL path.
struct BareSha256Loop {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const std::string secret = "correct horse battery";
    std::array<std::uint8_t, 32> digest{};

    BareSha256Loop() = default;
    BareSha256Loop(const BareSha256Loop&) = delete;
    BareSha256Loop& operator=(const BareSha256Loop&) = delete;
    ~BareSha256Loop() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }

    void once() {
        for (std::int64_t k = 1; k <= kRounds; ++k) {
            unsigned int n = 0;
            EVP_DigestInit_ex2(ctx, md, nullptr);
            if (k > 1) EVP_DigestUpdate(ctx, digest.data(), digest.size());
            EVP_DigestUpdate(ctx, kSalt.data(), kSalt.size());
            EVP_DigestUpdate(ctx, secret.data(), secret.size());
            EVP_DigestFinal_ex(ctx, digest.data(), &n);
        }
        benchmark::DoNotOptimize(digest);
    }
};

bench::Measured bareSha256Loop() {
    auto bare = std::make_shared<BareSha256Loop>();
    return {"BareSha256Loop", bench::eachIteration([bare] { bare->once(); })};
}

}  // namespace

int main() {
    // Each check takes tens of milliseconds: a few dozen rounds are plenty.
    bench::interleavedRatio(credentialCheck(), bareSha256Loop(), 1.2, true, 41);
    return bench::exitStatus();
}
