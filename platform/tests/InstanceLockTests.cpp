#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcesses.h"
#include "InstanceLock.h"
#include "QtTestApplication.h"
#include "TempFolder.h"
#include "UniqueFd.h"

namespace tarnwick {

// Failures name the request, not its bytes.
void PrintTo(const ReopenRequest& r, std::ostream* os) {
    *os << (r.pairing ? "pairing" : r.settingsPane ? "settings=" + *r.settingsPane : "show");
}

namespace {

TEST(InstanceLock, ASecondHolderIsRefusedUntilTheFirstEnds) {
    test::TempFolder tmp;
    auto file = tmp.path() / "tarnwick.lock";
    auto first = InstanceLock::acquire(file);
    ASSERT_EQ(first.outcome, InstanceLock::Outcome::acquired);
    EXPECT_EQ(InstanceLock::acquire(file).outcome, InstanceLock::Outcome::heldElsewhere);
    first.lock.reset();
    EXPECT_EQ(InstanceLock::acquire(file).outcome, InstanceLock::Outcome::acquired);
}

TEST(InstanceLock, AnUnusableFolderFails) {
    auto a = InstanceLock::acquire("/nonexistent-folder-for-tarnwick/tarnwick.lock");
    EXPECT_EQ(a.outcome, InstanceLock::Outcome::failed);
    EXPECT_FALSE(a.error.empty());
}

// Runs the blocking request on another thread while this one serves the
// listener's event loop.
ReopenAnswer askServing(const std::filesystem::path& socket) {
    auto answer = std::async(std::launch::async, [socket] { return requestReopen(socket); });
    QDeadlineTimer deadline(10000);
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return answer.get();
}

TEST(ReopenChannel, ARequestReachesTheRunningInstanceWhileItListens) {
    test::ensureQtApplication();
    test::TempFolder tmp;
    auto socket = tmp.path() / "instance.sock";
    EXPECT_EQ(requestReopen(socket), ReopenAnswer::noAnswer) << "nobody listens yet";
    {
        std::ofstream(socket) << "left by an earlier run";
        int reopens = 0;
        ReopenListener listener(socket, [&] { ++reopens; });
        EXPECT_EQ(askServing(socket), ReopenAnswer::shown);
        EXPECT_EQ(askServing(socket), ReopenAnswer::shown);
        EXPECT_EQ(reopens, 2);
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(requestReopen(socket), ReopenAnswer::noAnswer);
}

TEST(ReopenChannel, AnythingButTheRequestIsClosedUnanswered) {
    test::ensureQtApplication();
    test::TempFolder tmp;
    auto socket = tmp.path() / "instance.sock";
    int reopens = 0;
    ReopenListener listener(socket, [&] { ++reopens; });
    for (std::string said :
         {"reopen\n", "reopen\nmore", "hello\n", "", "reopen settings=\n", "reopen settings=Agents\n",
          "reopen settings=../x\n", "reopen settings=abcdefghijklmnopq\n", "reopen  settings=agents\n",
          "reopen settings=agents\nmore", "reopen settings=agents", "reopen pairing", "reopen pairin\n",
          "reopen  pairing\n", "reopen pairing \n", "reopen pairing settings=agents\n", "reopen pairingx\n",
          "reopen \n"}) {
        SCOPED_TRACE(said);
        auto answer = std::async(std::launch::async, [&] {
            const UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int fd = owned.get();
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, socket.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                return std::string("no connection");
            (void)!::send(fd, said.data(), said.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            std::string got;
            char buf[16];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
            return got;
        });
        while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(answer.get(), said == "reopen\n" ? "ok\n" : "");
    }
    EXPECT_EQ(reopens, 1);
}

// A later launch's settings pane reaches the running instance; a name it
// would not take is sent as "general".
TEST(ReopenChannel, ASettingsPaneTravelsWithTheRequest) {
    test::ensureQtApplication();
    test::TempFolder tmp;
    auto socket = tmp.path() / "instance.sock";
    std::vector<std::optional<std::string>> panes;
    ReopenListener listener(socket, [&](const std::optional<std::string>& pane) { panes.push_back(pane); });
    const auto ask = [&](std::optional<std::string> pane) {
        auto answer = std::async(std::launch::async,
                                 [&] { return requestReopen(socket, std::chrono::milliseconds(2000), pane); });
        while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return answer.get();
    };
    EXPECT_EQ(ask("agents"), ReopenAnswer::shown);
    EXPECT_EQ(ask(std::nullopt), ReopenAnswer::shown);
    EXPECT_EQ(ask("../etc\nreopen"), ReopenAnswer::shown);
    EXPECT_EQ(ask(""), ReopenAnswer::shown);
    EXPECT_EQ(panes, (std::vector<std::optional<std::string>>{"agents", std::nullopt, "general", "general"}));
}

// A later launch's wish to pair reaches the running instance as such, not as
// a request to show itself or to open a settings pane.
TEST(ReopenChannel, APairingRequestTravelsAsSuch) {
    test::ensureQtApplication();
    test::TempFolder tmp;
    auto socket = tmp.path() / "instance.sock";
    std::vector<ReopenRequest> requests;
    ReopenListener listener(socket, [&](const ReopenRequest& request) { requests.push_back(request); });
    const auto ask = [&](const ReopenRequest& request) {
        auto answer = std::async(std::launch::async,
                                 [&] { return requestReopen(socket, std::chrono::milliseconds(2000), request); });
        while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return answer.get();
    };
    EXPECT_EQ(ask({std::nullopt, true}), ReopenAnswer::shown);
    EXPECT_EQ(ask({"agents", false}), ReopenAnswer::shown);
    EXPECT_EQ(ask({}), ReopenAnswer::shown);
    EXPECT_EQ(requests, (std::vector<ReopenRequest>{{std::nullopt, true}, {"agents", false}, {}}));
}

// Another user's process: a client is closed unanswered, and a listener is
// told nothing. Needs root to run a child as another user.
TEST(ReopenChannel, OnlyOurOwnUserOnEitherEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::ensureQtApplication();
    test::TempFolder tmp;
    constexpr uid_t kOther = 65534;
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);

    auto socket = tmp.path() / "instance.sock";
    int reopens = 0;
    ReopenListener listener(socket, [&] { ++reopens; });
    std::filesystem::permissions(socket, std::filesystem::perms::all);
    pid_t child = ::fork();
    if (child == 0) {
        // Says the request without checking who listens (requestReopen would
        // refuse to talk to root's listener).
        if (::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        (void)!::send(fd, "reopen\n", 7, MSG_NOSIGNAL);
        char buf[8];
        ::_exit(::recv(fd, buf, sizeof buf, 0) <= 0 ? 0 : 1);
    }
    int status = -1;
    QDeadlineTimer deadline(10000);
    while (::waitpid(child, &status, WNOHANG) == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "another user's request was answered (wait status " << status << ")";
    QCoreApplication::processEvents();
    EXPECT_EQ(reopens, 0);

    // A listener run by another user, in a folder it owns.
    auto theirs = tmp.path() / "theirs";
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    auto theirSocket = theirs / "instance.sock";
    auto ready = UniquePipe::open();
    ASSERT_TRUE(ready);
    pid_t server = ::fork();
    if (server == 0) {
        if (::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, theirSocket.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(3);
        ::chmod(theirSocket.c_str(), 0777);
        (void)!::write(ready->write.get(), "x", 1);
        int c = ::accept(fd, nullptr, nullptr);
        char buf[16];
        // Whatever the client says is a failure: it should have said nothing.
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        ::_exit(n == 0 ? 0 : 4);
    }
    ready->write.reset();
    char x;
    ASSERT_EQ(::read(ready->read.get(), &x, 1), 1);
    ready.reset();
    EXPECT_EQ(requestReopen(theirSocket), ReopenAnswer::refused);
    ::waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the request went to another user's listener";
}

}  // namespace
}  // namespace tarnwick
