#include "IntruderPhoto.h"

#include <algorithm>

namespace tarnwick {

std::variant<std::vector<IntruderPhoto>, IntruderPhotoTransfer::Failure> IntruderPhotoTransfer::parts(
    const Uuid& photoID, Date capturedAt, std::int64_t failedAttempts, const ByteVector& jpeg,
    std::int64_t chunkBytes) {
    if (jpeg.empty()) return Failure::empty();
    if (!isJPEG(jpeg)) return Failure::notJPEG();
    const auto length = static_cast<std::int64_t>(jpeg.size());
    if (length > maxPhotoBytes) return Failure::tooLarge(length);
    const std::int64_t size = std::max<std::int64_t>(chunkBytes, 1'024);
    const std::int64_t count = length / size + (length % size != 0);  // no overflow for any part size
    if (count > maxChunks) return Failure::tooLarge(length);

    std::vector<IntruderPhoto> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const auto begin = jpeg.begin() + i * size;
        const auto end = jpeg.begin() + std::min(length, (i + 1) * size);
        out.push_back({photoID, capturedAt, failedAttempts, ByteVector(begin, end), i, count, length});
    }
    return out;
}

void IntruderPhotoAssembler::expire(Date now) {
    std::erase_if(partials_, [&](const auto& entry) {
        // Compared in double so that a far-off date cannot overflow.
        return !(unixSeconds(now) - unixSeconds(entry.second.startedAt) < partialLifetime);
    });
}

std::optional<IntruderPhoto> IntruderPhotoAssembler::add(const IntruderPhoto& photo, Date now) {
    expire(now);
    if (std::find(completed_.begin(), completed_.end(), photo.photoID) != completed_.end()) return std::nullopt;
    if (photo.jpegData.empty()) return std::nullopt;

    const int present = photo.chunkIndex.has_value() + photo.chunkCount.has_value() + photo.totalBytes.has_value();
    if (present == 0) return finish(photo, photo.jpegData);
    if (present != 3) return std::nullopt;

    const std::int64_t index = *photo.chunkIndex, count = *photo.chunkCount, total = *photo.totalBytes;
    if (count < 1 || count > IntruderPhotoTransfer::maxChunks || index < 0 || index >= count || total < 1 ||
        total > IntruderPhotoTransfer::maxPhotoBytes || static_cast<std::int64_t>(photo.jpegData.size()) > total) {
        partials_.erase(photo.photoID);
        return std::nullopt;
    }

    auto [it, fresh] = partials_.try_emplace(photo.photoID);
    Partial& partial = it->second;
    if (fresh) {
        partial.header = photo;
        partial.startedAt = now;
    }
    const IntruderPhoto& h = partial.header;
    if (h.chunkCount != photo.chunkCount || h.totalBytes != photo.totalBytes || h.capturedAt != photo.capturedAt ||
        h.failedAttempts != photo.failedAttempts) {
        partials_.erase(it);
        return std::nullopt;
    }
    if (const auto held = partial.parts.find(index); held != partial.parts.end()) {
        if (held->second != photo.jpegData) partials_.erase(it);
        return std::nullopt;
    }
    partial.parts.emplace(index, photo.jpegData);
    partial.bytes += static_cast<std::int64_t>(photo.jpegData.size());
    if (partial.bytes > total) {
        partials_.erase(it);
        return std::nullopt;
    }
    if (static_cast<std::int64_t>(partial.parts.size()) < count) {
        evictOldest();
        return std::nullopt;
    }

    Partial done = std::move(partial);
    partials_.erase(it);
    ByteVector joined;
    joined.reserve(static_cast<std::size_t>(done.bytes));
    for (const auto& [i, bytes] : done.parts) joined.insert(joined.end(), bytes.begin(), bytes.end());
    if (static_cast<std::int64_t>(joined.size()) != total) return std::nullopt;
    return finish(done.header, std::move(joined));
}

std::optional<IntruderPhoto> IntruderPhotoAssembler::finish(const IntruderPhoto& header, ByteVector data) {
    if (static_cast<std::int64_t>(data.size()) > IntruderPhotoTransfer::maxPhotoBytes ||
        !IntruderPhotoTransfer::isJPEG(data))
        return std::nullopt;
    completed_.push_back(header.photoID);
    while (completed_.size() > maxCompleted) completed_.pop_front();
    return IntruderPhoto{header.photoID, header.capturedAt, header.failedAttempts, std::move(data),
                         std::nullopt,   std::nullopt,      std::nullopt};
}

void IntruderPhotoAssembler::evictOldest() {
    while (partials_.size() > maxPartials) {
        auto oldest = std::min_element(partials_.begin(), partials_.end(), [](const auto& a, const auto& b) {
            return a.second.startedAt < b.second.startedAt;
        });
        partials_.erase(oldest);
    }
}

}  // namespace tarnwick
