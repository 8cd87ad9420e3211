#pragma once
// A QR code's modules, made with libqrencode from the UTF-8 bytes of a text
// at error-correction level M (the smallest version that holds them). Pure;
// any thread.

#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick {

struct QrCode {
    int width = 0;  // modules per side, without the quiet zone
    std::vector<bool> dark;

    bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }

    // None when the text does not fit any version or the encoder fails.
    static std::optional<QrCode> encode(std::string_view text);
};

}  // namespace tarnwick
