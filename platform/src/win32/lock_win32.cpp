/*
 * Guards a path with an exclusive lock on one byte of a file, which also carries a readable note.
 * acquire opens or creates the file, locks without waiting and only then rewrites the note; if the
 * lock is taken, it hands the note it finds back in detail. handle_ is set only once the lock is
 * held and keeps the file open until release.
 */
#include <windows.h>

#include "platform/fs.h"
#include "platform/lock_file.h"

namespace platform {

namespace {

// A byte far beyond the note: locked bytes cannot be read by others, the note must be.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

std::string read_all(HANDLE h) {
    std::string out;
    char buf[256];
    OVERLAPPED ov{};
    for (;;) {
        DWORD n = 0;
        ov.Offset = static_cast<DWORD>(out.size());
        // The size is tested before appending, so with full 256-byte reads the text stops at 4352
        // bytes, one chunk past 4096.
        if (!ReadFile(h, buf, sizeof buf, &n, &ov) || n == 0 || out.size() > 4096) break;
        out.append(buf, n);
    }
    return out;
}

std::string last_error_text(DWORD e) {
    char buf[256] = {0};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, e, 0, buf, sizeof buf, nullptr);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "error " + std::to_string(e) : s;
}

}  // namespace

LockResult FileLock::acquire(const std::string& path, const std::string& note,
                             std::string& detail) {
    release();
    detail.clear();
    HANDLE h = CreateFileW(u8path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        detail = last_error_text(GetLastError());
        return LockResult::error;
    }
    OVERLAPPED ov{};
    // As the high half of the offset, 0x40000000 places the locked byte at 2^62.
    ov.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        const DWORD e = GetLastError();
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
            detail = read_all(h);
            CloseHandle(h);
            return LockResult::held;
        }
        detail = last_error_text(e);
        CloseHandle(h);
        return LockResult::error;
    }
    // OPEN_ALWAYS keeps an earlier note, so the file is cut to nothing first. This must follow the
    // locking, or a loser would wipe the holder's note. A failed write still leaves the lock
    // acquired.
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(h) && !note.empty()) {
        DWORD written = 0;
        WriteFile(h, note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return LockResult::ok;
}

void FileLock::release() {
    if (handle_ == INVALID) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // The range has to match the one locked in acquire exactly.
    OVERLAPPED ov{};
    ov.OffsetHigh = LOCK_OFFSET_HIGH;
    UnlockFileEx(h, 0, 1, 0, &ov);
    CloseHandle(h);
    handle_ = INVALID;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}

}  // namespace platform
