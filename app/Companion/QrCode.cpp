#include "Companion/QrCode.h"

#include <qrencode.h>

#include <cstdint>
#include <memory>

namespace tarnwick {

std::optional<QrCode> QrCode::encode(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    // Bytes, not a C string: the payload is taken whole and as it is.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    QrCode out;
    out.width = code->width;
    const auto n = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    out.dark.resize(n);
    // The low bit of each byte is the module's colour; the others are the
    // encoder's bookkeeping.
    for (std::size_t i = 0; i < n; ++i) out.dark[i] = (code->data[i] & 1) != 0;
    return out;
}

}  // namespace tarnwick
