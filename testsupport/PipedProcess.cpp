#include "PipedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "UniqueFd.h"

extern char** environ;

namespace tarnwick::test {

struct PipedProcess::Pipes {
    UniqueFd in, out, err;  // our ends
};

PipedProcess::PipedProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
    : pipes_(std::make_unique<Pipes>()) {
    auto in = UniquePipe::open(), out = UniquePipe::open(), err = UniquePipe::open();
    if (!in || !out || !err || args.empty()) return;
    std::vector<std::string> env;
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extraEnv)
            if (nameOf(entry) == nameOf(x)) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& x : extraEnv) env.push_back(x);
    // Everything the child needs is made before the fork: after it, in a
    // test with threads, only async-signal-safe calls are allowed.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    start_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in->read.get(), 0);
        ::dup2(out->write.get(), 1);
        ::dup2(err->write.get(), 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The child's ends close here with the pipes: our copies would keep its
    // output from ever ending.
    pipes_->in = std::move(in->write);
    pipes_->out = std::move(out->read);
    pipes_->err = std::move(err->read);
}

PipedProcess::~PipedProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int PipedProcess::stdoutFD() const {
    return pipes_->out.get();
}

ProcessResult PipedProcess::finish(const std::string& input, double timeout) {
    ProcessResult r;
    UniqueFd& in = pipes_->in;
    UniqueFd& out = pipes_->out;
    UniqueFd& err = pipes_->err;
    std::size_t off = 0;
    ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
    if (input.empty()) in.reset();
    char buf[65536];
    while (out || err) {
        const int left = static_cast<int>((timeout - secondsSince(start_)) * 1000);
        if (left <= 0) break;
        pollfd p[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
        if (::poll(p, 3, left) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            UniqueFd& fd = i == 0 ? out : err;
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0)
                fd.reset();
            else
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
        if (in && p[2].revents) {
            const ssize_t n = ::write(in.get(), input.data() + off, input.size() - off);
            if (n > 0) off += static_cast<std::size_t>(n);
            if (n < 0 || off == input.size()) in.reset();
        }
    }
    in.reset();
    return waitFor(std::move(r));
}

ProcessResult PipedProcess::waitFor(ProcessResult r) {
    if (pid_ <= 0) return r;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    r.seconds = secondsSince(start_);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

void PipedProcess::writeInput(const std::string& s) {
    (void)!::write(pipes_->in.get(), s.data(), s.size());
    pipes_->in.reset();
}

}  // namespace tarnwick::test
