#include "Sha256.h"

#include "CryptoError.h"

namespace tarnwick::crypto {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throwCryptoError("SHA-256 context");
    check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr), "SHA-256 init");
}

void Sha256::update(std::span<const std::uint8_t> part) {
    check(EVP_DigestUpdate(ctx_.get(), part.data(), part.size()), "SHA-256 update");
}

Digest32 Sha256::finish() {
    Digest32 out{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &length), "SHA-256 final");
    return out;
}

Digest32 Sha256::hash(std::span<const std::uint8_t> data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

}  // namespace tarnwick::crypto
