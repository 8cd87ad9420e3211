#pragma once
// A failed-attempt photo sent to the phone: the record, the sender's budgets
// and cutting into parts, and the phone's reassembly. Values without clock,
// thread or I/O; the caller passes the time.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "Base64.h"
#include "Companion/TransportKind.h"
#include "Iso8601.h"
#include "PayloadCoding.h"
#include "Uuid.h"

namespace tarnwick {

struct IntruderPhoto {
    Uuid photoID{};
    Date capturedAt{};
    std::int64_t failedAttempts = 0;
    ByteVector jpegData{};  // the whole JPEG or one slice of it
    // All three present: one slice; all absent: the whole photo.
    std::optional<std::int64_t> chunkIndex{};
    std::optional<std::int64_t> chunkCount{};
    std::optional<std::int64_t> totalBytes{};

    bool operator==(const IntruderPhoto&) const = default;
};

struct IntruderPhotoTransfer {
    struct Budget {
        std::int64_t maxPixelSize = 0;
        std::int64_t maxBytes = 0;
        std::int64_t chunkBytes = 0;
        bool operator==(const Budget&) const = default;
    };

    struct Failure {
        enum class Kind { empty, notJPEG, tooLarge };
        Kind kind = Kind::empty;
        std::int64_t length = 0;  // the photo's length, for tooLarge

        static Failure empty() { return {Kind::empty, 0}; }
        static Failure notJPEG() { return {Kind::notJPEG, 0}; }
        static Failure tooLarge(std::int64_t length) { return {Kind::tooLarge, length}; }
        bool operator==(const Failure&) const = default;
    };

    static constexpr std::int64_t maxPhotoBytes = 163'840;
    static constexpr std::int64_t maxChunks = 16;
    static constexpr Budget bluetooth{640, 49'152, 12'288};
    static constexpr Budget localNetwork{1'280, 163'840, 163'840};

    static Budget budget(TransportKind transport) {
        return transport == TransportKind::bluetooth ? bluetooth : localNetwork;
    }
    static bool isJPEG(const ByteVector& data) {
        return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
    }
    // The parts in index order, or why the photo cannot be sent.
    static std::variant<std::vector<IntruderPhoto>, Failure> parts(const Uuid& photoID, Date capturedAt,
                                                                   std::int64_t failedAttempts, const ByteVector& jpeg,
                                                                   std::int64_t chunkBytes);
};

// The phone's side: gathers parts and hands back each whole photo once.
// Memory stays bounded: at most two photos in flight, each at most
// maxPhotoBytes, and the 16 most recent finished identifiers.
class IntruderPhotoAssembler {
public:
    static constexpr double partialLifetime = 120;
    static constexpr std::size_t maxPartials = 2;
    static constexpr std::size_t maxCompleted = 16;

    // As of the last add (expiry runs only inside add).
    std::size_t inFlightCount() const { return partials_.size(); }

    // The whole photo (chunk fields absent) when this call completes one.
    std::optional<IntruderPhoto> add(const IntruderPhoto& photo, Date now);

private:
    struct Partial {
        IntruderPhoto header;
        std::map<std::int64_t, ByteVector> parts;
        std::int64_t bytes = 0;
        Date startedAt{};
    };

    void expire(Date now);
    std::optional<IntruderPhoto> finish(const IntruderPhoto& header, ByteVector data);
    void evictOldest();

    std::map<Uuid, Partial> partials_;
    std::deque<Uuid> completed_;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::IntruderPhoto> {
    static Json encode(const IntruderPhoto& p) {
        Json j = Json::object();
        put(j, "photoID", p.photoID);
        put(j, "capturedAt", p.capturedAt);
        put(j, "failedAttempts", p.failedAttempts);
        put(j, "jpegData", p.jpegData);
        put(j, "chunkIndex", p.chunkIndex);
        put(j, "chunkCount", p.chunkCount);
        put(j, "totalBytes", p.totalBytes);
        return j;
    }
    static IntruderPhoto decode(const Json& j) {
        return {field<Uuid>(j, "photoID"),
                field<Date>(j, "capturedAt"),
                field<std::int64_t>(j, "failedAttempts"),
                field<ByteVector>(j, "jpegData"),
                optionalField<std::int64_t>(j, "chunkIndex"),
                optionalField<std::int64_t>(j, "chunkCount"),
                optionalField<std::int64_t>(j, "totalBytes")};
    }
};
