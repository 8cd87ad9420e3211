#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Crypto/SecureRandom.h"
#include "UniqueFd.h"

namespace tarnwick {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string randomSuffix() {
    std::uint8_t b[6];
    crypto::fillSecureRandom(b);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s.push_back(hex[v >> 4]);
        s.push_back(hex[v & 15]);
    }
    return s;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string tempName = ".";
    tempName.append(path.filename().string()).append(".tmp-").append(randomSuffix());
    const std::filesystem::path temp = folder / tempName;

    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) fail("cannot create " + temp.string());
    struct Cleanup {
        const std::filesystem::path& p;
        bool committed = false;
        explicit Cleanup(const std::filesystem::path& path) : p(path) {}
        Cleanup(const Cleanup&) = delete;
        Cleanup& operator=(const Cleanup&) = delete;
        ~Cleanup() {
            if (!committed) ::unlink(p.c_str());
        }
    } cleanup{temp};

    // open() applies the umask; set the exact mode before any byte is written.
    if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of " + temp.string());
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + temp.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail("cannot sync " + temp.string());
    if (fd.close() != 0) fail("cannot close " + temp.string());
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace " + path.string());
    cleanup.committed = true;

    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());  // the rename is durable once the folder is
}

FileReadResult readFileCapped(const std::filesystem::path& path, std::size_t maxBytes) {
    FileReadResult result;
    // Non-blocking, so that opening a pipe put in a file's place returns at
    // once (the type check below refuses it); reads of a regular file never
    // block either way.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        result.status = errno == ENOENT ? FileReadResult::Status::missing : FileReadResult::Status::error;
        result.error = errno;
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = EINVAL;
        return result;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        result.status = FileReadResult::Status::tooLarge;
        return result;
    }
    std::string data;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        if (n == 0) break;
        // The file may grow between fstat and read; the cap still holds.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
            result.status = FileReadResult::Status::tooLarge;
            return result;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    result.status = FileReadResult::Status::ok;
    result.data = std::move(data);
    return result;
}

}  // namespace tarnwick
