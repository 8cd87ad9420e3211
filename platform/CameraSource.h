#pragma once
// Still pictures from a camera: which cameras exist, whether one can be
// opened, and one photo at a time from an opened session.
//
// Main thread only. Every callback runs later on the main thread, never from
// inside the call that asked for it, and never after its session is
// destroyed: destroying a session stops the camera and releases the device,
// whatever state it is in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick {

struct CameraDevice {
    std::string uniqueID;  // stable while the camera stays attached
    std::string name;      // for people
    bool operator==(const CameraDevice&) const = default;
};

// Why a camera did not give a photo. `message` is the system's own words for
// a device error; the other kinds carry none.
struct CameraFailure {
    enum class Kind { device, cannotConfigure, noPhotoData };
    Kind kind = Kind::device;
    std::string message;
    bool operator==(const CameraFailure&) const = default;
};

class CameraSession {
public:
    // The JPEG file's bytes, or why there are none.
    using Photo = std::variant<std::vector<std::uint8_t>, CameraFailure>;

    virtual ~CameraSession() = default;
    // Starts the camera; `started` gets nullopt once it runs, or the failure.
    virtual void start(std::function<void(std::optional<CameraFailure>)> started) = 0;
    // Takes one still with the default settings; call once, after a
    // successful start.
    virtual void capturePhoto(std::function<void(Photo)> done) = 0;
};

class CameraSource {
public:
    virtual ~CameraSource() = default;
    // Every video capture device, in the system's order.
    virtual std::vector<CameraDevice> devices() = 0;
    // The system's default video device, if any.
    virtual std::optional<CameraDevice> defaultDevice() = 0;
    // Whether devicesFromAnyThread() gives the list: the same as devices(),
    // the default first, read from the system itself so that any thread may
    // ask (a device slow to answer then holds only that thread).
    virtual bool listsFromAnyThread() const { return false; }
    virtual std::vector<CameraDevice> devicesFromAnyThread() { return {}; }
    // Whether this user may open the device. There is no permission prompt
    // on this system: access is the device node's own.
    virtual bool canOpen(const CameraDevice& device) = 0;
    // A session for one capture, not yet started; a device the system
    // refuses gives its error, one that cannot take stills cannotConfigure.
    virtual std::variant<std::unique_ptr<CameraSession>, CameraFailure> openSession(const CameraDevice& device) = 0;
};

}  // namespace tarnwick
