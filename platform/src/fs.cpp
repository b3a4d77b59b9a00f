// std::filesystem carries wide-character paths on Windows; names cross this layer as UTF-8.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

namespace platform {

fs::path u8path(const std::string& s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

namespace {
fs::path from_utf8(const std::string& s) {
    return u8path(s);
}
std::string to_utf8(const fs::path& p) {
    std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}
}  // namespace

bool make_dir(const std::string& path) {
    std::error_code ec;
    fs::path p = from_utf8(path);
    // A drive alone ("C:", the first step of an absolute Windows path) is found, never made.
    if (!p.root_name().empty() && p.relative_path().empty() && !p.has_root_directory())
        return fs::is_directory(p / "/", ec);
    // False here means either a failure or an existing entry, so the query on the next line
    // decides: an existing directory counts as success, while a plain file of that name or a
    // missing parent gives false.
    if (fs::create_directory(p, ec)) return true;
    return fs::is_directory(p, ec);
}

bool replace_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
    // The runtime's rename refuses an existing target; MoveFileEx replaces it.
    return MoveFileExW(from_utf8(from).c_str(), from_utf8(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    // POSIX rename swaps the name in one step but does not make the new name durable. For that the
    // caller writes `from` with write_file_flushed, renames it here, then calls flush_dir on the
    // folder.
    return std::rename(from_utf8(from).c_str(), from_utf8(to).c_str()) == 0;
#endif
}

bool write_file_flushed(const std::string& path, const std::string& data) {
#ifdef _WIN32
    // Share mode 0 keeps others from opening the file while it is being written, and CREATE_ALWAYS
    // empties an existing one.
    HANDLE h = CreateFileW(from_utf8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < data.size()) {
        // WriteFile takes a 32-bit count, so each call is capped at 1 GiB; 2.5 GiB goes out as 1,
        // 1 and 0.5.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD wrote = 0;
        // A successful call that wrote nothing counts as failure, since `done` would stand still
        // and the loop would never end.
        ok = WriteFile(h, data.data() + done, want, &wrote, nullptr) != 0 && wrote > 0;
        done += wrote;
    }
    ok = ok && FlushFileBuffers(h) != 0;
    // The close comes first in the condition so that the handle is released even when writing has
    // failed.
    return CloseHandle(h) != 0 && ok;
#else
    const int fd = ::open(from_utf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // A signal arrived before any byte was written, so the same range is tried again. A short
        // write is no error either: `done` advances and the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // Empty data skips the loop and still gets here, leaving a flushed file of length 0.
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
#endif
}

bool flush_dir(const std::string& path) {
#ifdef _WIN32
    // NTFS journals its names; a directory cannot be opened for flushing without extra rights.
    (void)path;
    return true;
#else
    // Directories can only be opened for reading; fsync accepts such a descriptor.
    const int fd = ::open(from_utf8(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
#endif
}

bool change_dir(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_directory(from_utf8(path), ec)) return false;
    // The working directory belongs to the whole process, so this changes how relative paths
    // resolve in every thread.
    fs::current_path(from_utf8(path), ec);
    return !ec;
}

std::string current_dir() {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    return ec ? std::string() : to_utf8(p);
}

std::string absolute_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(from_utf8(path), ec);
    // The path is normalized as text, without looking at links: with /srv as working directory,
    // "x/../y" becomes "/srv/y" even if x is a link. On an error the input comes back unchanged.
    return ec ? path : to_utf8(p.lexically_normal());
}

bool list_dir(const std::string& path, std::vector<DirEntry>& out) {
    std::error_code ec;
    fs::directory_iterator it(from_utf8(path), ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        // The type query has its own error code, so an entry that cannot be examined is listed as
        // a non-directory and the loop goes on. The query follows links, so a link to a directory
        // has is_dir set.
        out.push_back({to_utf8(it->path().filename()), it->is_directory(ec2)});
    }
    return true;
}

namespace {
// A link or junction inside the tree is removed itself; what it points to is left alone.
// The Windows runtime reports neither as a symlink, so ask for the reparse point.
bool is_link(const fs::path& p) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesW(p.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass for a link.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
#endif
}

bool remove_link(const fs::path& p) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesW(p.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(p.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A link to a directory or a junction carries the directory attribute and has to go through
    // RemoveDirectoryW; DeleteFileW handles file links only.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
        return RemoveDirectoryW(p.c_str()) != 0;
    return DeleteFileW(p.c_str()) != 0;
#else
    std::error_code ec;
    return fs::remove(p, ec);
#endif
}

// A read-only directory cannot lose its entries (POSIX) or itself (Windows).
void make_writable(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (!ec && (st.permissions() & fs::perms::owner_write) == fs::perms::none)
        fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
}
}  // namespace

static bool remove_tree_path(const fs::path& dir) {
    std::error_code ec;
    // This must precede the iteration, which would follow a link and empty the directory it points
    // to.
    if (is_link(dir)) return remove_link(dir);
    make_writable(dir);
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code ec2;
            const fs::path p = it->path();
            // Links are tested before is_directory, which follows them and would send the
            // recursion into the target.
            if (is_link(p)) {
                remove_link(p);
            } else if (it->is_directory(ec2)) {
                // The result is dropped on purpose: whatever remains below keeps this directory
                // non-empty, and the final remove then reports false.
                remove_tree_path(p);
            } else {
                auto st = fs::symlink_status(p, ec2);
                if (!ec2 && (st.permissions() & fs::perms::owner_write) == fs::perms::none)
                    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec2);
                fs::remove(p, ec2);
            }
        }
    }
    // Removing a path that does not exist is no error but returns false, so a missing tree yields
    // false too.
    return fs::remove(dir, ec) && !ec;
}

bool remove_tree(const std::string& path) {
    return remove_tree_path(from_utf8(path));
}

}  // namespace platform
