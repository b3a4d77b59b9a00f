#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lock_file.h"

namespace platform {

namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0 || out.size() > 4096) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace

// flock, not fcntl: an fcntl lock belongs to the process and goes with the first close of any
// descriptor of the file, and never conflicts within one process.
LockResult FileLock::acquire(const std::string& path, const std::string& note,
                             std::string& detail) {
    release();
    detail.clear();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        detail = std::strerror(errno);
        return LockResult::error;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
            detail = read_all(fd);
            ::close(fd);
            return LockResult::held;
        }
        detail = std::strerror(e);
        ::close(fd);
        return LockResult::error;
    }
    if (::ftruncate(fd, 0) == 0 && !note.empty()) {
        const ssize_t n = ::pwrite(fd, note.data(), note.size(), 0);
        (void)n;  // the note is for messages only; the lock is what counts
    }
    handle_ = fd;
    return LockResult::ok;
}

void FileLock::release() {
    if (handle_ == INVALID) return;
    const int fd = static_cast<int>(handle_);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    handle_ = INVALID;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace platform
