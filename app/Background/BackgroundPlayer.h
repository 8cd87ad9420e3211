#pragma once
// One background file shown at one size, played by a process of its own
// (tarnwick-background-player, which takes the file's risks: a share that
// hangs, a decoder that crashes, a format nobody expected). This side never
// names the file to anything but that process, never opens it, and reads
// from the process only whole pictures of the size it asked for.
//
// Nothing the player does reaches the GUI thread: the process is started,
// read, ended and reaped by a thread of this object's own, which never
// waits for it in a way a stuck process could hold. A player that dies,
// stalls (no picture within `Limits::firstPicture` or, playing, within
// `Limits::stall`), sends a picture of the wrong length or more pictures
// than asked is ended with SIGKILL and started again after a back-off; after
// `deathsWithoutPicture` deaths in a row without a picture it is given up
// (one log line). A file that is not there (the player says so) or that is
// no picture at all is given up at once, silently. The thread that reads a
// player outlives this object for as long as a process it ended is still
// there (stuck in the kernel on a share gone away); it then reaps it and ends.
//
// GUI thread only, but for `defaultProgram`. Pictures are handed over one at
// a time: the next is handed over only once the one before is on the screen
// (`painted`), and no sooner than it took to get there, so that however fast
// a clip comes, its pictures never queue ahead of input. Older pictures that
// were never handed over are dropped.

#include <sys/types.h>

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QSize>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnwick {

class BackgroundPlayer final : public QObject {
    Q_OBJECT

public:
    enum class Kind {
        picture,  // a still picture, decoded once
        video,    // a clip, looped for ever at its own pace
        still,    // one picture of a clip
        measure,  // the luminance of the first of the files that decodes
    };
    enum class State {
        running,  // starting, playing or waiting to be started again
        done,     // the one picture (or measurement) asked for came
        missing,  // no file at the path
        givenUp,  // nothing to show: not a picture, or no picture after every try
    };
    struct Request {
        Kind kind = Kind::picture;
        std::vector<std::filesystem::path> files;  // one; measure: the candidates in order
        QSize size;                                // in pixels; none for measure
    };
    // Generous: a player is run behind everything else, and on a busy
    // machine it may wait long for a core without being stuck.
    struct Limits {
        std::chrono::milliseconds firstPicture{30000};
        std::chrono::milliseconds stall{30000};
        int deathsWithoutPicture = 3;
        std::chrono::milliseconds firstRestart{250};
        std::chrono::milliseconds slowestRestart{4000};
    };
    struct Options {
        std::filesystem::path program = defaultProgram();
        std::function<void(const std::string&)> log;
        Limits limits;
    };

    BackgroundPlayer(Request request, Options options, QObject* parent = nullptr);
    ~BackgroundPlayer() override;
    BackgroundPlayer(const BackgroundPlayer&) = delete;
    BackgroundPlayer& operator=(const BackgroundPlayer&) = delete;

    // A player runs only while wanted by someone (a view that shows it); no
    // longer wanted by anyone, it is ended, and wanted again it starts anew.
    void setWanted(const void* by, bool wanted);
    bool wanted() const { return !wanters_.empty(); }

    const Request& request() const { return request_; }
    // The newest picture handed over; null until the first.
    const QImage& picture() const { return picture_; }
    std::optional<double> measurement() const { return measurement_; }
    State state() const { return state_; }
    // A view has put the picture handed over last on the screen.
    void painted();

    // The program beside the running executable.
    static std::filesystem::path defaultProgram();
    // The brightness of the first of `files` that decodes, measured by a
    // player on the calling thread, which it blocks until the player has
    // answered (or given up) and is gone; none when none decodes. Any thread.
    static std::optional<double> measure(std::vector<std::filesystem::path> files, Options options);

    // For tests: the player process running now (0 when none), and how many were started.
    pid_t pid() const;
    int starts() const;

    // What this object and its thread share (defined with them).
    struct Shared;

signals:
    void pictureChanged();
    void stateChanged();

private:
    void deliver();
    void handOverNext();

    Request request_;
    std::shared_ptr<Shared> shared_;
    std::set<const void*> wanters_;
    QImage picture_;
    std::optional<double> measurement_;
    State state_ = State::running;
    bool unpainted_ = false;
    QElapsedTimer handedOver_;
    // However long a picture took to reach the screen, the next is not held back longer.
    static constexpr std::chrono::milliseconds kLongestPause{500};
};

}  // namespace tarnwick
