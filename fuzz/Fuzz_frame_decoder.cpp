// Feeds the frame decoder arbitrary bytes in arbitrary pieces: it must never
// crash, and the frames it returns must not depend on how the stream was cut.

#include <cstdlib>

#include "Companion/CompanionError.h"
#include "Companion/FrameCodec.h"

using namespace tarnwick;

namespace {

struct Outcome {
    std::vector<ByteVector> frames;
    bool failed = false;
};

Outcome decode(std::span<const std::uint8_t> stream, std::size_t piece) {
    FrameDecoder d(4096);
    Outcome o;
    for (std::size_t at = 0; at < stream.size() && !o.failed; at += piece) {
        try {
            for (auto& f : d.append(stream.subspan(at, std::min(piece, stream.size() - at)))) o.frames.push_back(f);
            if (d.tooLarge()) o.failed = true;
        } catch (const CompanionError&) {
            o.failed = true;
        }
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t{data[0]} + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Outcome whole = decode(stream, stream.size() + 1);
    const Outcome cut = decode(stream, piece);
    if (whole.failed != cut.failed || whole.frames != cut.frames) std::abort();
    return 0;
}
