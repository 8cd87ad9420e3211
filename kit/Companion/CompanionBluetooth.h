#pragma once
// The companion GATT service and the cutting of one frame into write-sized
// chunks. The peripheral that uses them lives with the companion service.

#include <cstddef>
#include <span>
#include <vector>

#include "Base64.h"

namespace tarnwick::CompanionBluetooth {

inline constexpr const char* serviceUUID = "6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F01";
// The phone writes to this one (bytes toward the Mac).
inline constexpr const char* inboundCharacteristicUUID = "6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F02";
// The Mac notifies on this one (bytes toward the phone).
inline constexpr const char* outboundCharacteristicUUID = "6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F03";
// Largest frame the receiving decoder accepts over Bluetooth.
inline constexpr std::size_t maxFrameSize = 65'536;
inline constexpr std::size_t minimumChunk = 20;
inline constexpr const char* centralRestoreIdentifier = "app.tarnwick.Tarnwick.companion.central";

// Frames the data and cuts the frame into consecutive slices of
// max(chunkSize, minimumChunk) bytes, the last one holding the rest. Throws
// CompanionError frameTooLarge for data that a frame header cannot describe.
std::vector<ByteVector> chunks(std::span<const std::uint8_t> data, long long chunkSize);

}  // namespace tarnwick::CompanionBluetooth
