/// @file
/// Directory functions on UTF-8 paths (wide-character paths underneath on Windows).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

/// A UTF-8 path as the file system's path type (wide characters on Windows, where a plain
/// narrow path would go through the ANSI code page).
std::filesystem::path u8path(const std::string& utf8);

struct DirEntry {
    std::string name;  ///< UTF-8
    bool is_dir = false;
};

/// Creates one directory; true when created or already a directory.
bool make_dir(const std::string& path);
/// Lists the entries of a directory (without "." and ".."); false when it cannot be opened.
bool list_dir(const std::string& path, std::vector<DirEntry>& out);
/// Renames the file `from` to `to`, replacing `to` when it exists, in one step: a reader sees
/// the old file or the new one, never a part. Both lie in the same folder. True on success.
bool replace_file(const std::string& from, const std::string& to);
/// Writes `data` as the whole file `path` (created or truncated) and flushes it to the disk
/// before it returns, so that it outlasts a crash of the process or of the machine. True when
/// all of it was written and flushed; a file cut short may remain on false.
bool write_file_flushed(const std::string& path, const std::string& data);
/// Flushes the entries of the directory `path` (names created or renamed in it) to the disk.
/// True on success, and where the system keeps names durable by itself.
bool flush_dir(const std::string& path);
/// Makes `path` (UTF-8) the working directory; false when it is not an enterable directory.
bool change_dir(const std::string& path);
/// The working directory as an absolute UTF-8 path ("" when it cannot be read).
std::string current_dir();
/// `path` made absolute against the working directory, UTF-8.
std::string absolute_path(const std::string& path);
/// Deletes a tree, clearing read-only files first; errors on single entries are not
/// reported. True when the directory itself was removed.
bool remove_tree(const std::string& path);

}  // namespace platform
