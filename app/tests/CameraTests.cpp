#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLineEdit>
#include <QTest>
#include <QThread>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "Camera/CameraDevices.h"
#include "Camera/FailedAttemptCamera.h"
#include "Camera/FailedAttemptPhotoHook.h"
#include "Camera/FailedAttemptStore.h"
#include "Camera/IntruderPhotoEncoder.h"
#include "Lock/LockerController.h"
#include "Storage/SupportFolder.h"
#include "TempDataHome.h"
#include "memory/MemoryCameraSource.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryInputGuard.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

QApplication& app() {
    static int argc = 1;
    static char name[] = "camera_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *instance;
}

Bytes fixtureJpeg() {
    std::ifstream in(std::string(TARNWICK_FIXTURES) + "/face.jpg", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Date utc(int y, int mo, int d, int h, int mi, int s, int ms) {
    using namespace std::chrono;
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

QImage decode(const Bytes& jpeg) {
    QImage image;
    image.loadFromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG");
    return image;
}

Bytes jpegOf(const QImage& image, int quality = 90) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.write(image);
    return {out.begin(), out.end()};
}

class PhotoTest : public test::TempDataHome {
protected:
    void SetUp() override {
        app();
        TempDataHome::SetUp();
        source.deviceList = {{"/dev/video0", "Built-in"}, {"/dev/video2", "Desk camera"}};
        source.defaultCamera = source.deviceList.front();
        source.jpeg = fixtureJpeg();
        ASSERT_FALSE(source.jpeg.empty());
    }

    fs::path folder() const { return dataHome() / "app.tarnwick.Tarnwick" / "failed-attempts"; }

    // A photo already in the folder; each later call makes a newer one.
    fs::path oldPhoto(const std::string& name) {
        put(folder() / name, "old");
        return folder() / name;
    }

    std::vector<std::string> namesIn(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // One capture to its end: the result the completion got.
    CaptureResult captureOnce(FailedAttemptCamera& camera, int maxPhotos = 20) {
        std::optional<CaptureResult> result;
        camera.capture(maxPhotos, [&](CaptureResult r) { result = std::move(r); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
        return result.value_or(CaptureFailure::system("no answer"));
    }

    MemoryCameraSource source;
    MemoryDefaults defaults;
    CameraDevices devices{source, defaults};
    FailedAttemptCamera::Timing quick{0, 5};
    Date now = utc(2025, 3, 1, 9, 5, 3, 7);
};

// The settings window looks at the cameras each time it is activated: the
// device node is opened on a worker, so a device that holds the open holds
// nothing else, and looks asked for meanwhile share the one survey.
TEST(CameraSurvey, TheDeviceIsOpenedOffTheGuiThread) {
    app();
    class Stalling final : public CameraSource {
    public:
        std::shared_future<void> release;
        std::atomic<int> opens = 0;
        std::vector<CameraDevice> devices() override { return {{"v4l2:/dev/video7", "Desk camera"}}; }
        std::optional<CameraDevice> defaultDevice() override { return std::nullopt; }
        bool canOpen(const CameraDevice&) override {
            ++opens;
            release.wait();
            return true;
        }
        std::variant<std::unique_ptr<CameraSession>, CameraFailure> openSession(const CameraDevice&) override {
            return CameraFailure{};
        }
    } source;
    std::promise<void> gate;
    source.release = gate.get_future().share();
    MemoryDefaults defaults;
    CameraDevices devices(source, defaults);
    int answered = 0;
    devices.refreshSurvey([&] { ++answered; });
    devices.refreshSurvey([&] { ++answered; });
    EXPECT_EQ(answered, 0);
    EXPECT_FALSE(devices.survey().opens.has_value());
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, 0) << "the device still holds the open";
    gate.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered == 2; }, 10000));
    EXPECT_EQ(source.opens.load(), 1);
    ASSERT_EQ(devices.survey().devices.size(), 1u);
    EXPECT_EQ(devices.survey().resolved->name, "Desk camera");
    EXPECT_EQ(devices.survey().opens, true);
}

// Where the source can list the cameras from any thread, the listing too is
// the worker's (the media framework's first listing starts its whole backend,
// and listing asks every device node): a listing that hangs holds nothing on
// the GUI thread, and the answer still honours the chosen camera.
TEST(CameraSurvey, ASourceThatListsOffTheGuiThreadIsListedOnTheWorker) {
    app();
    class SlowList final : public CameraSource {
    public:
        std::shared_future<void> release;
        std::atomic<int> mainListings = 0;
        std::atomic<bool> listedOnMain = false;
        bool listsFromAnyThread() const override { return true; }
        std::vector<CameraDevice> devicesFromAnyThread() override {
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) listedOnMain = true;
            release.wait();
            return {{"/dev/video0", "Front camera"}, {"/dev/video2", "Desk camera"}};
        }
        std::vector<CameraDevice> devices() override {
            ++mainListings;
            return {};
        }
        std::optional<CameraDevice> defaultDevice() override {
            ++mainListings;
            return std::nullopt;
        }
        bool canOpen(const CameraDevice& device) override { return device.uniqueID == "/dev/video2"; }
        std::variant<std::unique_ptr<CameraSession>, CameraFailure> openSession(const CameraDevice&) override {
            return CameraFailure{};
        }
    } source;
    std::promise<void> gate;
    source.release = gate.get_future().share();
    MemoryDefaults defaults;
    CameraDevices devices(source, defaults);
    devices.setPreferredUniqueID("/dev/video2");
    bool answered = false;
    devices.refreshSurvey([&] { answered = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered) << "the listing still hangs";
    EXPECT_TRUE(devices.survey().devices.empty());
    gate.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
    EXPECT_FALSE(source.listedOnMain.load());
    EXPECT_EQ(source.mainListings.load(), 0);
    ASSERT_EQ(devices.survey().devices.size(), 2u);
    EXPECT_EQ(devices.survey().resolved->name, "Desk camera");
    EXPECT_EQ(devices.survey().opens, true);

    // A stale choice falls back to the system's first.
    devices.setPreferredUniqueID("/dev/video9");
    answered = false;
    devices.refreshSurvey([&] { answered = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
    EXPECT_EQ(devices.survey().resolved->name, "Front camera");
    EXPECT_EQ(devices.survey().opens, false);
}

TEST(FailedAttemptStoreNames, AreTheSaveTimeInUtcWithMillisecondsAndDashes) {
    const struct {
        Date at;
        const char* name;
    } cases[] = {
        {utc(2025, 3, 1, 9, 5, 3, 7), "2025-03-01T09-05-03.007Z.jpg"},
        {utc(2025, 3, 1, 14, 5, 9, 123), "2025-03-01T14-05-09.123Z.jpg"},
        {utc(1999, 12, 31, 23, 59, 59, 999) + std::chrono::microseconds(900), "1999-12-31T23-59-59.999Z.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(FailedAttemptStore::fileName(c.at), c.name);
}

TEST_F(PhotoTest, AWrongGuessStoresOnePrivatePhotoAndKeepsTheNewestN) {
    // Three photos already there; with a limit of three the oldest goes.
    FailedAttemptStore::directory();
    const auto oldest = oldPhoto("2025-01-01T00-00-00.000Z.jpg");
    oldPhoto("2025-01-02T00-00-00.000Z.jpg");
    oldPhoto("2025-01-03T00-00-00.000Z.jpg");

    FailedAttemptCamera camera(devices, quick, [this] { return now; });
    std::vector<std::string> log;
    std::vector<std::pair<fs::path, int>> delivered;
    MemoryInputGuard guard;
    LockScreenOptions options;
    options.capturePhotoOnFailure = true;
    options.maxFailedAttemptPhotos = 3;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    services.log = [&](const std::string& line) { log.push_back(line); };
    services.captureFailedAttempt = failedAttemptPhotoHook(
        camera, services.log, [&](const fs::path& photo, int attempt) { delivered.emplace_back(photo, attempt); });
    LockerController controller(services, [](bool) {});
    controller.lock(LockTrigger::manual());
    controller.activePanel()->passwordField()->setText("wrong");
    controller.submitCredential();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delivered.empty(); }, 5000));

    const auto photo = folder() / "2025-03-01T09-05-03.007Z.jpg";
    EXPECT_EQ(delivered, (std::vector<std::pair<fs::path, int>>{{photo, 1}}));
    EXPECT_NE(std::find(log.begin(), log.end(), "failed attempt photo saved: " + photo.string()), log.end());
    EXPECT_EQ(contents(photo), std::string(source.jpeg.begin(), source.jpeg.end()));
    EXPECT_EQ(modeOf(photo), 0600u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(namesIn(folder()).size(), 3u);
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_EQ(source.liveSessions(), 0);
    controller.unlock(false);
}

TEST_F(PhotoTest, TheFolderIsCreatedPrivateAndEmptyWhenRecentPhotosAreAsked) {
    EXPECT_TRUE(FailedAttemptStore::recentPhotos(3).empty());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(modeOf(folder()), 0700u);
}

TEST_F(PhotoTest, OnlyRegularJpgFilesAreListedCountedAndDeleted) {
    const auto outside = root() / "outside.jpg";
    put(outside, "not ours");
    put(folder() / "notes.txt", "keep");
    put(folder() / ".hidden.jpg", "keep");
    fs::create_directory(folder() / "album.jpg");
    fs::create_symlink(outside, folder() / "link.jpg");
    ASSERT_EQ(::mkfifo((folder() / "pipe.jpg").c_str(), 0600), 0);
    oldPhoto("a.jpg");
    oldPhoto("b.JPG");  // capitals count
    oldPhoto("c.jpg");

    EXPECT_EQ(FailedAttemptStore::recentPhotos(10),
              (std::vector<fs::path>{folder() / "c.jpg", folder() / "b.JPG", folder() / "a.jpg"}));
    EXPECT_EQ(FailedAttemptStore::recentPhotos(2), (std::vector<fs::path>{folder() / "c.jpg", folder() / "b.JPG"}));

    FailedAttemptStore::prune(1);
    EXPECT_EQ(namesIn(folder()),
              (std::vector<std::string>{".hidden.jpg", "album.jpg", "c.jpg", "link.jpg", "notes.txt", "pipe.jpg"}));
    EXPECT_EQ(contents(outside), "not ours");
}

TEST_F(PhotoTest, NewestFirstGoesByCreationTimeBeforeName) {
    const auto older = oldPhoto("z.jpg");
    const auto bornAt = [](const fs::path& p) {
        struct statx sx {};
        ::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx);
        const auto t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
        return std::pair<std::int64_t, std::uint32_t>(t.tv_sec, t.tv_nsec);
    };
    // File times tick coarsely: wait until a new file gets a later time.
    const auto probe = root() / "probe";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            fs::remove(probe);
            put(probe, "");
            return bornAt(probe) > bornAt(older);
        },
        5000));
    oldPhoto("a.jpg");
    EXPECT_EQ(FailedAttemptStore::recentPhotos(2), (std::vector<fs::path>{folder() / "a.jpg", folder() / "z.jpg"}));
    FailedAttemptStore::prune(1);
    EXPECT_FALSE(fs::exists(older));
}

TEST_F(PhotoTest, AFolderReplacedByALinkIsNeitherListedNorWrittenThrough) {
    const auto elsewhere = root() / "elsewhere";
    put(elsewhere / "x.jpg", "someone else's");
    ASSERT_TRUE(SupportFolder::ensureExists());
    fs::create_directory_symlink(elsewhere, folder());

    EXPECT_TRUE(FailedAttemptStore::recentPhotos(3).empty());
    EXPECT_THROW(FailedAttemptStore::prune(0), std::system_error);
    FailedAttemptCamera camera(devices, quick, [this] { return now; });
    const auto result = captureOnce(camera);
    ASSERT_TRUE(std::holds_alternative<CaptureFailure>(result));
    EXPECT_FALSE(std::get<CaptureFailure>(result).error.has_value());  // the file system's error
    EXPECT_EQ(namesIn(elsewhere), (std::vector<std::string>{"x.jpg"}));
}

TEST_F(PhotoTest, AHungCameraIsStoppedByTheWatchdogAndTheNextCaptureWorks) {
    for (const auto hang : {MemoryCameraSource::Answer::hangOnStart, MemoryCameraSource::Answer::hangOnCapture}) {
        source.answer = hang;
        // Long enough for the good capture after the hang on a busy machine, and
        // still far below the first wait's limit, which only the watchdog can meet.
        FailedAttemptCamera camera(devices, {0, 1}, [this] { return now; });
        std::optional<CaptureResult> first;
        camera.capture(20, [&](CaptureResult r) { first = std::move(r); });
        EXPECT_EQ(source.liveSessions(), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return first.has_value(); }, 5000));
        EXPECT_EQ(*first, CaptureResult(CaptureFailure::of(CameraError::timedOut)));
        EXPECT_EQ(source.liveSessions(), 0) << "the device is released";
        EXPECT_FALSE(camera.isCapturing());

        source.answer = MemoryCameraSource::Answer::photo;
        EXPECT_TRUE(std::holds_alternative<fs::path>(captureOnce(camera)));
        fs::remove_all(folder());
    }
}

TEST_F(PhotoTest, ASecondRequestDuringACaptureIsRefusedAndTheFirstCompletes) {
    FailedAttemptCamera camera(devices, quick, [this] { return now; });
    std::optional<CaptureResult> first, second;
    camera.capture(20, [&](CaptureResult r) { first = std::move(r); });
    camera.capture(20, [&](CaptureResult r) { second = std::move(r); });
    ASSERT_TRUE(second.has_value()) << "refused at once";
    EXPECT_EQ(*second, CaptureResult(CaptureFailure::of(CameraError::captureInProgress)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.has_value(); }, 5000));
    EXPECT_TRUE(std::holds_alternative<fs::path>(*first));
    EXPECT_EQ(FailedAttemptStore::recentPhotos(10).size(), 1u);
    EXPECT_EQ(source.opened.size(), 1u);
}

TEST_F(PhotoTest, EachCameraFailureIsReportedWithItsWordsAndWritesNothing) {
    using A = MemoryCameraSource::Answer;
    const struct {
        const char* name;
        std::function<void(MemoryCameraSource&)> arrange;
        std::string description;
    } cases[] = {
        {"no camera", [](auto& s) { s.deviceList.clear(), s.defaultCamera.reset(); }, "No camera is available."},
        {"device node not ours", [](auto& s) { s.unopenable = {"/dev/video0"}; }, "Camera permission is not granted."},
        {"no still capture",
         [](auto& s) {
             s.openFailure = CameraFailure{CameraFailure::Kind::cannotConfigure, {}};
         },
         "Camera session could not be configured."},
        {"refused input",
         [](auto& s) {
             s.openFailure = CameraFailure{CameraFailure::Kind::device, "busy"};
         },
         "busy"},
        {"start fails", [](auto& s) { s.answer = A::failStart; }, "the camera broke"},
        {"capture fails", [](auto& s) { s.answer = A::failCapture; }, "the camera broke"},
        {"no data", [](auto& s) { s.answer = A::noPhotoData; }, "Camera did not return photo data."},
        {"empty data", [](auto& s) { s.jpeg.clear(); }, "Camera did not return photo data."},
    };
    for (const auto& c : cases) {
        MemoryCameraSource fresh;
        fresh.deviceList = source.deviceList;
        fresh.defaultCamera = source.defaultCamera;
        fresh.jpeg = source.jpeg;
        c.arrange(fresh);
        CameraDevices freshDevices(fresh, defaults);
        FailedAttemptCamera camera(freshDevices, quick, [this] { return now; });
        const auto result = captureOnce(camera);
        ASSERT_TRUE(std::holds_alternative<CaptureFailure>(result)) << c.name;
        EXPECT_EQ(std::get<CaptureFailure>(result).description, c.description) << c.name;
        EXPECT_EQ(fresh.liveSessions(), 0) << c.name;
        EXPECT_TRUE(FailedAttemptStore::recentPhotos(10).empty()) << c.name;
        EXPECT_FALSE(camera.isCapturing()) << c.name;
    }
}

TEST_F(PhotoTest, TheChosenCameraIsUsedWhileAttachedElseTheDefault) {
    const struct {
        std::optional<std::string> chosen;
        const char* used;
    } cases[] = {{std::nullopt, "/dev/video0"}, {"/dev/video2", "/dev/video2"}, {"/dev/gone", "/dev/video0"}};
    for (const auto& c : cases) {
        devices.setPreferredUniqueID(c.chosen);
        EXPECT_EQ(defaults.contains(CameraDevices::cameraIDKey), c.chosen.has_value());
        source.opened.clear();
        FailedAttemptCamera camera(devices, quick, [this] { return now; });
        captureOnce(camera);
        EXPECT_EQ(source.opened, (std::vector<std::string>{c.used}));
    }
    source.defaultCamera.reset();  // no default: any camera there is
    EXPECT_EQ(devices.resolveDevice()->uniqueID, "/dev/video0");
}

TEST_F(PhotoTest, ACameraGoneMidCaptureStopsTheDeviceWithoutAnAnswer) {
    source.answer = MemoryCameraSource::Answer::hangOnCapture;
    bool answered = false;
    {
        FailedAttemptCamera camera(devices, quick, [this] { return now; });
        camera.capture(20, [&](CaptureResult) { answered = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return source.captures == 1; }, 5000));
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
    EXPECT_EQ(source.liveSessions(), 0);
}

TEST_F(PhotoTest, ASupportFolderThatCannotBeMadeFailsTheCaptureWithTheFileSystemsError) {
    put(dataHome(), "a file where the data folder should be");
    FailedAttemptCamera camera(devices, quick, [this] { return now; });
    const auto result = captureOnce(camera);
    ASSERT_TRUE(std::holds_alternative<CaptureFailure>(result));
    EXPECT_NE(std::get<CaptureFailure>(result).description.find("photo folder"), std::string::npos);
}

// The encoder.

TEST(IntruderPhotoEncoder, RefusesWhatIsNoImage) {
    IntruderPhotoEncoder::Trace trace;
    const Bytes text{'h', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(IntruderPhotoEncoder::encode(text, {640, 49'152}, &trace));
    EXPECT_FALSE(IntruderPhotoEncoder::encode({}, {640, 49'152}, &trace));
    EXPECT_TRUE(trace.empty());
}

TEST(IntruderPhotoEncoder, SearchesSizesThenQualitiesAndTakesTheFirstFit) {
    app();
    const Bytes face = fixtureJpeg();  // 160 x 120
    using Trace = IntruderPhotoEncoder::Trace;
    const Trace everything{{64, 0.72}, {64, 0.58}, {64, 0.45}, {64, 0.34}, {48, 0.72}, {48, 0.58},
                           {48, 0.45}, {48, 0.34}, {36, 0.72}, {36, 0.58}, {36, 0.45}, {36, 0.34},
                           {27, 0.72}, {27, 0.58}, {27, 0.45}, {27, 0.34}};

    // A generous budget: the first encoding, at the first size.
    Trace trace;
    auto first = IntruderPhotoEncoder::encode(face, {1280, 163'840}, &trace);
    ASSERT_TRUE(first);
    EXPECT_EQ(trace, (Trace{{1280, 0.72}}));
    EXPECT_EQ(decode(*first).size(), QSize(160, 120)) << "never enlarged";

    // A limit below 64 starts at 64.
    trace.clear();
    first = IntruderPhotoEncoder::encode(face, {10, 163'840}, &trace);
    ASSERT_TRUE(first);
    EXPECT_EQ(trace, (Trace{{64, 0.72}}));
    EXPECT_EQ(decode(*first).size(), QSize(64, 48));

    // A result exactly at the budget fits; one byte less moves on.
    const auto exact = static_cast<std::int64_t>(first->size());
    EXPECT_EQ(IntruderPhotoEncoder::encode(face, {10, exact}), first);
    trace.clear();
    const auto smaller = IntruderPhotoEncoder::encode(face, {10, exact - 1}, &trace);
    ASSERT_TRUE(smaller);
    EXPECT_LT(static_cast<std::int64_t>(smaller->size()), exact);
    EXPECT_EQ(trace.front(), (std::pair<std::int64_t, double>{64, 0.72}));
    EXPECT_GT(trace.size(), 1u);

    // Nothing fits: sixteen encodings in order, then none.
    trace.clear();
    EXPECT_FALSE(IntruderPhotoEncoder::encode(face, {10, 100}, &trace));
    EXPECT_EQ(trace, everything);
}

TEST(IntruderPhotoEncoder, AppliesTheStoredOrientation) {
    app();
    Bytes jpeg = jpegOf(QImage(200, 100, QImage::Format_RGB32));
    // An Exif segment right after the start marker (JEITA CP-3451, big-endian
    // TIFF): one Orientation entry, 6 = shown turned a quarter clockwise.
    const Bytes exif{0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0,    0,    'M',  'M',
                     0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03,
                     0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    jpeg.insert(jpeg.begin() + 2, exif.begin(), exif.end());
    const auto out = IntruderPhotoEncoder::encode(jpeg, {100, 163'840});
    ASSERT_TRUE(out);
    EXPECT_EQ(decode(*out).size(), QSize(50, 100));
}

TEST_F(PhotoTest, EncodesPhotosOnlyFromRegularFilesOffTheGuiThread) {
    const auto photo = root() / "photo.jpg";
    put(photo, std::string(source.jpeg.begin(), source.jpeg.end()));
    const auto link = root() / "link.jpg";
    fs::create_symlink(photo, link);
    const auto pipe = root() / "pipe.jpg";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const IntruderPhotoEncoder::Limits limits{640, 49'152};

    EXPECT_EQ(IntruderPhotoEncoder::encodeFile(photo, limits), IntruderPhotoEncoder::encode(source.jpeg, limits));
    EXPECT_FALSE(IntruderPhotoEncoder::encodeFile(link, limits));
    EXPECT_FALSE(IntruderPhotoEncoder::encodeFile(pipe, limits)) << "and no hang";
    EXPECT_FALSE(IntruderPhotoEncoder::encodeFile(root() / "missing.jpg", limits));

    QObject receiver;
    std::optional<std::optional<Bytes>> got;
    IntruderPhotoEncoder::encodeFileInBackground(&receiver, photo, limits, [&](std::optional<Bytes> jpeg) {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        got = std::move(jpeg);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 5000));
    EXPECT_EQ(*got, IntruderPhotoEncoder::encode(source.jpeg, limits));

    // A receiver gone before the worker finishes hears nothing.
    bool heard = false;
    {
        QObject gone;
        IntruderPhotoEncoder::encodeFileInBackground(&gone, photo, limits, [&](auto) { heard = true; });
    }
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(heard);
}

}  // namespace
}  // namespace tarnwick
