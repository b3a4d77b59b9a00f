// std::filesystem carries wide-character paths on Windows; names cross this layer as UTF-8.
#include <filesystem>
#include <system_error>

#include "platform/fs.h"

namespace fs = std::filesystem;

namespace platform {

namespace {
fs::path from_utf8(const std::string& s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}
std::string to_utf8(const fs::path& p) {
    std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}
}  // namespace

bool make_dir(const std::string& path) {
    std::error_code ec;
    fs::path p = from_utf8(path);
    if (fs::create_directory(p, ec)) return true;
    return fs::is_directory(p, ec);
}

bool list_dir(const std::string& path, std::vector<DirEntry>& out) {
    std::error_code ec;
    fs::directory_iterator it(from_utf8(path), ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        out.push_back({to_utf8(it->path().filename()), it->is_directory(ec2)});
    }
    return true;
}

static bool remove_tree_path(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code ec2;
            const fs::path p = it->path();
            if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
                remove_tree_path(p);
            } else {
                auto st = fs::symlink_status(p, ec2);
                if (!ec2 && (st.permissions() & fs::perms::owner_write) == fs::perms::none)
                    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec2);
                fs::remove(p, ec2);
            }
        }
    }
    return fs::remove(dir, ec) && !ec;
}

bool remove_tree(const std::string& path) { return remove_tree_path(from_utf8(path)); }

}  // namespace platform
