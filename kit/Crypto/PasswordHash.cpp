#include "Crypto/PasswordHash.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "Crypto/OpenSsl.h"
#include "Crypto/SecretBytes.h"

namespace tarnwick {

Sha256Digest iteratedSaltedSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> secret,
                                  std::int64_t rounds) {
    if (rounds < 1) throw std::invalid_argument("hash rounds must be at least 1");
    // One fetched digest and one context for the whole chain: the chain runs
    // 120000 rounds, and a fetch or allocation per round would dominate.
    crypto::MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!md || !ctx) throw std::runtime_error("SHA-256 is not available");

    Sha256Digest digest{};
    const auto fail = [&] {
        crypto::wipe(digest);
        throw std::runtime_error("SHA-256 failed");
    };
    for (std::int64_t k = 1; k <= rounds; ++k) {
        unsigned int length = 0;
        if (EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1) fail();
        if (k > 1 && EVP_DigestUpdate(ctx.get(), digest.data(), digest.size()) != 1) fail();
        if (EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1) fail();
        if (EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1) fail();
        if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) fail();
    }
    return digest;
}

}  // namespace tarnwick
