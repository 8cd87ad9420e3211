#pragma once
// The phone's input posted through XTEST on a connection of the engine's own:
// absolute motion kept on the RandR monitors, buttons, wheel clicks from the
// scrolled pixels, keys through the key-code table, and text through a spare
// key code that is mapped to the character for the moment. Every mapping it
// makes is put back shortly after use (the receiving client reads the new
// mapping when it handles the key, so it cannot be undone at once), when the
// engine is destroyed, and on restoreKeymap(). Requests are buffered and sent
// on flush(): one round trip at most per frame, for the pointer position.
// XTEST events are what the lock screen drops; the gate (isAllowed) refuses
// them before they are made anyway. Main thread only.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RemoteInputEngine.h"

struct _XDisplay;
class QTimer;

namespace tarnwick {

class XTestRemoteInputEngine : public RemoteInputEngine {
public:
    // Our own record of what was injected, newest last (at most kRecordSize).
    struct Injected {
        enum class Kind { motion, button, key } kind;
        int detail;  // X button or key code; 0 for motion
        bool down;
        int x, y;  // motion target
        bool operator==(const Injected&) const = default;
    };
    static constexpr std::size_t kRecordSize = 512;

    // displayName empty: $DISPLAY.
    explicit XTestRemoteInputEngine(const std::string& displayName = {});
    ~XTestRemoteInputEngine() override;
    XTestRemoteInputEngine(const XTestRemoteInputEngine&) = delete;
    XTestRemoteInputEngine& operator=(const XTestRemoteInputEngine&) = delete;

    bool isAvailable() const override { return available_; }
    void apply(const PointerEvent& event) override;
    void apply(const KeyEvent& event) override;
    void releaseAll() override;
    void flush() override;

    // Puts every temporarily mapped key code back now.
    void restoreKeymap();
    bool holdsTemporaryMapping() const { return !borrowed_.empty(); }
    const std::deque<Injected>& injected() const { return record_; }

    // Phone scroll travel (pixels) per wheel click; how long a borrowed key
    // code keeps its character after its last use.
    double pixelsPerWheelStep = 20;
    int keymapGraceMillis = 300;

private:
    struct Borrowed {
        unsigned keycode;
        std::vector<unsigned long> original;
    };

    void move(double dx, double dy);
    void button(PointerButton b, bool down);
    void scroll(double dx, double dy, ScrollPhase phase);
    void press(SpecialKey key, KeyModifiers modifiers);
    void stroke(unsigned keycode, KeyModifiers modifiers, bool shift);
    void typeCodePoint(std::uint32_t cp);
    std::optional<unsigned> borrowKeycode(unsigned long keysym);
    void refreshFrameState();
    void fakeKey(unsigned keycode, bool down);
    void fakeButton(unsigned xButton, bool down);
    void remember(Injected e);

    _XDisplay* display_ = nullptr;
    bool available_ = false;
    bool frameStateKnown_ = false;
    double x_ = 0, y_ = 0;
    std::vector<RectD> screens_;
    bool leftDown_ = false, rightDown_ = false;
    RemoteInputMapping::Residue residue_;
    int keysymsPerKeycode_ = 0;
    std::vector<unsigned> spare_;
    std::deque<Borrowed> borrowed_;  // oldest first
    std::map<unsigned long, unsigned> byKeysym_;
    std::deque<Injected> record_;
    std::unique_ptr<QTimer> restoreTimer_;
};

}  // namespace tarnwick
