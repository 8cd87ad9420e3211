#pragma once
// A 128-bit UUID. Text form is the 36-character 8-4-4-4-12 layout; we always
// write upper case and read either case. Bytes are in text order.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default;  // the nil UUID
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A new random (version 4) UUID from the kernel's random source.
    static Uuid random();
    // nullopt for anything but the exact 36-character form.
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;
    const Bytes& bytes() const { return bytes_; }
    bool isNil() const;

    // The compiler's own comparison code compares with a literal 0; there is no pointer here.
    auto operator<=>(const Uuid&) const = default;  // NOLINT(modernize-use-nullptr)

private:
    Bytes bytes_{};
};

}  // namespace tarnwick
