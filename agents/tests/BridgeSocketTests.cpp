#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <semaphore>

#include "BridgeSocket.h"
#include "HangUpWatch.h"
#include "TestSupport.h"

using namespace tarnwick;
using test::Recorder;
using test::TempFolder;

namespace {

BridgeRequest approvalRequest(double wait = 30) {
    HookInput h{
        "PermissionRequest", "s", "/w", {}, {}, "Bash", "ls", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    return BridgeRequest(BridgeRequest::Kind::approval, AgentTool::codex, h, std::nullopt, wait,
                         *iso8601::parse("2026-12-12T18:11:31Z"));
}

BridgeRequest eventRequest() {
    BridgeRequest r = approvalRequest();
    r.kind = BridgeRequest::Kind::event;
    r.waitSeconds.reset();
    return r;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(BridgeServer, CreatesPrivateFolderAndSocket) {
    TempFolder dir;
    const std::string path = dir / "support/nested/agents.sock";
    BridgeServer server(path, nullptr);
    server.start();
    EXPECT_EQ(modeOf(dir / "support"), 0700u);
    EXPECT_EQ(modeOf(dir / "support/nested"), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(S_ISSOCK([&] {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode;
    }()));

    server.stop();
    server.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(test::connectTo(path));
}

TEST(BridgeServer, PathRules) {
    TempFolder dir;
    // 103 bytes is the longest path that works; 104 is refused before anything is made.
    const auto pathOfLength = [&](std::size_t n) {
        return dir.path().string() + "/" + std::string(n - dir.path().string().size() - 1, 's');
    };
    {
        BridgeServer ok(pathOfLength(103), nullptr);
        EXPECT_NO_THROW(ok.start());
    }
    BridgeServer tooLong(pathOfLength(104), nullptr);
    try {
        tooLong.start();
        ADD_FAILURE() << "started";
    } catch (const BridgeServer::StartError& e) {
        EXPECT_EQ(e.kind(), BridgeServer::StartError::Kind::pathTooLong);
    }

    // A file or a link at the path is someone's data: left alone, reported as in use.
    const std::string file = dir / "file.sock";
    const std::string link = dir / "link.sock";
    { std::ofstream(file) << "keep"; }
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    for (const auto& p : {file, link}) {
        BridgeServer s(p, nullptr);
        try {
            s.start();
            ADD_FAILURE() << "started at " << p;
        } catch (const BridgeServer::StartError& e) {
            EXPECT_EQ(e.kind(), BridgeServer::StartError::Kind::pathInUseByNonSocket) << p;
        }
    }
    std::ifstream in(file);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(std::filesystem::read_symlink(link), file);

    // A leftover socket (its server gone) is replaced.
    const std::string stale = dir / "stale.sock";
    UniqueFd fd = test::listenAt(stale);
    fd.reset();
    Recorder rec;
    rec.reply = BridgeReply{ApprovalOutcome::allow, std::nullopt};
    BridgeServer s(stale, rec.handler());
    ASSERT_NO_THROW(s.start());
    EXPECT_EQ(BridgeClient::send(approvalRequest(), stale, 5), rec.reply);
}

TEST(BridgeServer, ApprovalGetsOneReplyEventsGetNone) {
    TempFolder dir;
    const std::string path = dir / "agents.sock";
    Recorder rec;
    rec.reply = BridgeReply{ApprovalOutcome::deny, "no /etc"};
    BridgeServer server(path, rec.handler());
    server.start();

    EXPECT_EQ(BridgeClient::send(approvalRequest(), path, 5), rec.reply);

    // An event is handled but never answered, even when the handler returns a reply.
    UniqueFd fd = test::connectTo(path);
    test::sendAll(fd, BridgeCoding::line(eventRequest()));
    EXPECT_EQ(test::readToEnd(fd), "");
    fd.reset();
    ASSERT_EQ(rec.count(), 2u);
    EXPECT_EQ(rec.seen[0], approvalRequest());
    EXPECT_EQ(rec.seen[1], eventRequest());

    // The client does not wait for an event's handler.
    std::latch release(1);
    Recorder slow;
    BridgeServer blocking(dir / "slow.sock", [&](const BridgeRequest&, std::stop_token) {
        release.wait();
        return std::optional<BridgeReply>();
    });
    blocking.start();
    const auto start = test::Clock::now();
    EXPECT_EQ(BridgeClient::send(eventRequest(), dir / "slow.sock", 5), std::nullopt);
    EXPECT_LT(test::secondsSince(start), 1.0);
    release.count_down();
}

TEST(BridgeServer, UnreadableRequestsNeverReachTheHandler) {
    TempFolder dir;
    const std::string path = dir / "agents.sock";
    Recorder rec;
    rec.reply = BridgeReply{ApprovalOutcome::allow, std::nullopt};
    BridgeServer server(path, rec.handler());
    server.start();

    std::string v2 = BridgeCoding::line(approvalRequest());
    v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
    std::string noLineFeed = BridgeCoding::line(approvalRequest());
    noLineFeed.pop_back();
    const std::string tooLong = "{\"x\":\"" + std::string(BridgeRequest::maxSize + 10000, 'a') + "\"}\n";
    for (const auto& text : {std::string("not json\n"), v2, noLineFeed, tooLong}) {
        UniqueFd fd = test::connectTo(path);
        test::sendAll(fd, text);
        ::shutdown(fd.get(), SHUT_WR);
        EXPECT_EQ(test::readToEnd(fd), "") << text.substr(0, 40);
        fd.reset();
    }
    // A connection that says nothing does not hold up the next one.
    UniqueFd silent = test::connectTo(path);
    EXPECT_EQ(BridgeClient::send(approvalRequest(), path, 5), rec.reply);
    silent.reset();
    EXPECT_EQ(rec.count(), 1u);
}

// The limits hold to the byte, however the line is split into reads: a line
// of exactly the limit (line feed not counted) passes, one byte more does not.
TEST(BridgeSocket, LineLimitsAreExact) {
    TempFolder dir;
    const std::string path = dir / "agents.sock";
    Recorder rec;
    rec.reply = BridgeReply{ApprovalOutcome::allow, std::nullopt};
    BridgeServer server(path, rec.handler());
    server.start();

    const auto requestOfSize = [](std::size_t size) {
        BridgeRequest r = approvalRequest();
        r.hook->command = "";
        const std::size_t bare = BridgeCoding::line(r).size() - 1;
        r.hook->command = std::string(size - bare, 'a');
        EXPECT_EQ(BridgeCoding::line(r).size() - 1, size);
        return r;
    };
    const std::string replyPath = dir / "reply.sock";
    UniqueFd listener = test::listenAt(replyPath);
    const auto replyLineOfSize = [](std::size_t size) {
        BridgeReply r{ApprovalOutcome::deny, ""};
        const std::size_t bare = BridgeCoding::line(r).size() - 1;
        r.message = std::string(size - bare, 'm');
        return BridgeCoding::line(r);
    };

    for (const std::size_t over : {0, 1}) {
        SCOPED_TRACE(over);
        const auto before = rec.count();
        const auto got = BridgeClient::send(requestOfSize(BridgeRequest::maxSize + over), path, 5);
        EXPECT_EQ(got, over ? std::nullopt : rec.reply);
        EXPECT_EQ(rec.count(), before + (over ? 0 : 1));

        const std::string line = replyLineOfSize(BridgeReply::maxSize + over);
        ASSERT_EQ(line.size(), BridgeReply::maxSize + over + 1);
        std::thread peer([&] {
            UniqueFd c = test::acceptFrom(listener);
            test::readLineFrom(c);
            test::sendAll(c, line);
            c.reset();
        });
        const auto reply = BridgeClient::send(approvalRequest(), replyPath, 5);
        peer.join();
        EXPECT_EQ(reply.has_value(), over == 0);
    }
    listener.reset();
}

TEST(BridgeServer, HookHangingUpCancelsTheHandler) {
    TempFolder dir;
    const std::string path = dir / "agents.sock";
    std::promise<double> cancelledAfter;
    std::promise<void> entered;
    std::atomic<test::Clock::time_point> closedAt{};
    BridgeServer server(path, [&](const BridgeRequest&, std::stop_token stop) {
        entered.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait(l, stop, [] { return false; });
        cancelledAfter.set_value(test::secondsSince(closedAt.load()));
        return std::optional<BridgeReply>(BridgeReply{ApprovalOutcome::allow, std::nullopt});
    });
    server.start();

    UniqueFd fd = test::connectTo(path);
    test::sendAll(fd, BridgeCoding::line(approvalRequest()));
    // Hang up once the handler runs: the server watches the connection from
    // then on, and a hang-up that came first is still seen (the poll is level
    // triggered).
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    closedAt = test::Clock::now();
    fd.reset();
    auto f = cancelledAfter.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(f.get(), 0.25);
}

// One watch serves every approval being decided: a hook that hangs up stops
// its own handler and no other.
TEST(BridgeServer, EachHangUpStopsOnlyItsOwnApproval) {
    TempFolder dir;
    const std::string path = dir / "agents.sock";
    std::counting_semaphore<4> entered(0);
    std::mutex m;
    std::vector<std::string> stopped;
    BridgeServer server(path, [&](const BridgeRequest& r, std::stop_token stop) {
        entered.release();
        std::mutex wait;
        std::condition_variable_any cv;
        std::unique_lock l(wait);
        cv.wait(l, stop, [] { return false; });
        const std::lock_guard g(m);
        stopped.push_back(r.hook->sessionID);
        return std::optional<BridgeReply>();
    });
    server.start();

    std::map<std::string, UniqueFd> hooks;
    for (const char* session : {"first", "second"}) {
        BridgeRequest request = approvalRequest();
        request.hook->sessionID = session;
        hooks[session] = test::connectTo(path);
        test::sendAll(hooks[session], BridgeCoding::line(request));
        ASSERT_TRUE(entered.try_acquire_for(std::chrono::seconds(5)));
    }
    const auto stoppedNow = [&] {
        const std::lock_guard g(m);
        return stopped;
    };
    const auto waitForStops = [&](std::size_t n) {
        const auto start = test::Clock::now();
        while (stoppedNow().size() < n && test::secondsSince(start) < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return stoppedNow().size() == n;
    };
    hooks["second"].reset();
    ASSERT_TRUE(waitForStops(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stoppedNow(), std::vector<std::string>{"second"});
    hooks["first"].reset();
    ASSERT_TRUE(waitForStops(2));
    EXPECT_EQ(stoppedNow(), (std::vector<std::string>{"second", "first"}));
}

// A hang-up reported for a connection that is already gone must not end the
// approval whose connection got its descriptor number next.
TEST(HangUpWatch, AStaleHangUpLeavesTheConnectionThatReusedItsNumberAlone) {
    HangUpWatch watch;
    int first[2], second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    const int number = first[0];
    std::stop_source firstStop, secondStop;
    const auto firstTicket = watch.watch(number, firstStop);
    ASSERT_TRUE(firstTicket);
    // The first approval ends and its connection closes ...
    watch.forget(*firstTicket);
    ::close(first[0]);
    ::close(first[1]);
    // ... and the next approval's connection gets the same number.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    if (second[0] != number) {
        ASSERT_EQ(::dup3(second[0], number, O_CLOEXEC), number);
        ::close(second[0]);
        second[0] = number;
    }
    const auto secondTicket = watch.watch(number, secondStop);
    ASSERT_TRUE(secondTicket);
    EXPECT_NE(*secondTicket, *firstTicket);

    // The first connection's hang-up, reported late.
    watch.hungUp(*firstTicket);
    EXPECT_FALSE(secondStop.stop_requested());
    EXPECT_FALSE(firstStop.stop_requested()) << "forgotten before it was reported";

    // The second connection's own hang-up still ends it.
    ::close(second[1]);
    const auto start = test::Clock::now();
    while (!secondStop.stop_requested() && test::secondsSince(start) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(secondStop.stop_requested());
    ::close(second[0]);
}

TEST(BridgeServer, StoppingReleasesEveryHeldConnectionAtOnce) {
    TempFolder dir;
    const std::string path = dir / "agents.sock";
    // Handlers that, like a held approval, return only once they are stopped.
    std::counting_semaphore<8> entered(0);
    auto server = std::make_unique<BridgeServer>(path, [&](const BridgeRequest&, std::stop_token stop) {
        entered.release();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait(l, stop, [] { return false; });
        return std::optional<BridgeReply>(BridgeReply{ApprovalOutcome::fallback, std::nullopt});
    });
    server->start();

    auto approval = std::async(std::launch::async, [&] { return BridgeClient::send(approvalRequest(90), path, 90); });
    const UniqueFd event = test::connectTo(path);
    test::sendAll(event, BridgeCoding::line(eventRequest()));
    const UniqueFd silent = test::connectTo(path);  // never sends its request
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(entered.try_acquire_for(std::chrono::seconds(5)));

    const auto start = test::Clock::now();
    server.reset();
    EXPECT_LT(test::secondsSince(start), 1.0);
    ASSERT_EQ(approval.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(approval.get(), (BridgeReply{ApprovalOutcome::fallback, std::nullopt}));
    EXPECT_EQ(test::readToEnd(event), "");
    EXPECT_EQ(test::readToEnd(silent), "");
}

TEST(BridgeClient, FailuresGiveNoReply) {
    TempFolder dir;
    // No server, a path that is too long.
    EXPECT_EQ(BridgeClient::send(approvalRequest(), dir / "none.sock", 1), std::nullopt);
    EXPECT_EQ(BridgeClient::send(approvalRequest(), "/" + std::string(120, 'x'), 1), std::nullopt);

    // A listener that never answers: the reply time-out, at least 0.1 s, ends the wait.
    const std::string path = dir / "silent.sock";
    UniqueFd listener = test::listenAt(path);
    for (const double timeout : {0.0, 0.3}) {
        const auto start = test::Clock::now();
        EXPECT_EQ(BridgeClient::send(approvalRequest(), path, timeout), std::nullopt);
        const double took = test::secondsSince(start);
        EXPECT_GE(took, std::max(timeout, 0.1) - 0.01);
        EXPECT_LT(took, std::max(timeout, 0.1) + 1.0);
        UniqueFd conn = test::acceptFrom(listener);
        conn.reset();
    }

    // A reply that cannot be read is no reply.
    std::thread peer([&] {
        UniqueFd conn = test::acceptFrom(listener);
        test::readLineFrom(conn);
        test::sendAll(conn, "{\"outcome\":\"allow\"\n");
        conn.reset();
    });
    EXPECT_EQ(BridgeClient::send(approvalRequest(), path, 5), std::nullopt);
    peer.join();
    listener.reset();
}

// Needs root: a peer of another user is shut out before anything is read.
TEST(BridgeServer, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempFolder dir;
    const std::string path = dir / "agents.sock";
    Recorder rec;
    rec.reply = BridgeReply{ApprovalOutcome::allow, std::nullopt};
    BridgeServer server(path, rec.handler());
    server.start();
    // Open the door wide so that only the credential check stands in the way.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0777);
    const std::string line = BridgeCoding::line(approvalRequest());

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        UniqueFd fd = test::connectTo(path);
        if (!fd) ::_exit(3);
        (void)!::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
        char c;
        const ssize_t n = ::read(fd.get(), &c, 1);
        ::_exit(n <= 0 ? 0 : 4);  // closed (or reset: our line went unread) without a reply
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(rec.count(), 0u);
}

// A second server at the same path takes the path over; when the first one
// stops it must not remove the socket the second one is serving.
TEST(BridgeServer, StoppingLeavesAnotherServersSocketAlone) {
    TempFolder dir;
    const std::string path = dir / "agents.sock";
    Recorder first, second;
    first.reply = second.reply = BridgeReply{ApprovalOutcome::deny, std::nullopt};
    BridgeServer a(path, first.handler());
    BridgeServer b(path, second.handler());
    a.start();
    b.start();
    a.stop();
    EXPECT_EQ(BridgeClient::send(approvalRequest(), path, 5), (BridgeReply{ApprovalOutcome::deny, std::nullopt}));
    EXPECT_EQ(second.count(), 1u);
    EXPECT_EQ(first.count(), 0u);
    b.stop();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// An application that is frozen (it accepts nothing and its queue is full)
// must not hold the hook: the connection gives up like the write does.
TEST(BridgeClient, AServerThatAcceptsNothingCannotHoldIt) {
    TempFolder dir;
    const std::string path = dir / "frozen.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    UniqueFd queued = test::connectTo(path);  // fills the queue
    ASSERT_TRUE(queued);

    std::promise<std::pair<std::optional<BridgeReply>, std::optional<BridgeReply>>> result;
    std::thread client([&] {
        const auto event = BridgeClient::send(eventRequest(), path, 0);
        const auto approval = BridgeClient::send(approvalRequest(), path, 1);
        result.set_value({event, approval});
    });
    auto f = result.get_future();
    const bool done = f.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
    listener.reset();  // wakes a connect that is still waiting
    client.join();
    queued.reset();
    ASSERT_TRUE(done) << "the client waited on a server that accepts nothing";
    const auto [event, approval] = f.get();
    EXPECT_EQ(event, std::nullopt);
    EXPECT_EQ(approval, std::nullopt);
}

// Needs root: an answer from a listener of another user is no decision, and
// the request (the user's commands and paths) is not handed to it.
TEST(BridgeClient, ListenerOfAnotherUserGetsNothingAndDecidesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempFolder dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string path = dir / "agents.sock";
    auto ready = UniquePipe::open(), heard = UniquePipe::open();
    ASSERT_TRUE(ready && heard);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        UniqueFd l = test::listenAt(path);
        if (!l) ::_exit(3);
        ::chmod(path.c_str(), 0777);
        (void)!::write(ready->write.get(), "l", 1);
        for (;;) {
            UniqueFd c = test::acceptFrom(l);
            if (!c) ::_exit(0);
            const std::string got = test::readLineFrom(c);
            if (!got.empty()) (void)!::write(heard->write.get(), "h", 1);
            test::sendAll(c, "{\"outcome\":\"allow\"}\n");
            c.reset();
        }
    }
    // Only the child writes: the pipes end when it does.
    ready->write.reset();
    heard->write.reset();
    char c;
    ASSERT_EQ(::read(ready->read.get(), &c, 1), 1);
    EXPECT_EQ(BridgeClient::send(approvalRequest(), path, 2), std::nullopt);
    EXPECT_EQ(BridgeClient::send(eventRequest(), path, 0), std::nullopt);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pollfd p{heard->read.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0) > 0 && ::read(heard->read.get(), &c, 1) == 1, false)
        << "the request reached another user";
}
