// An exclusive lock on a file that lives as long as the object (or the process: the system
// drops it when the holder dies, however it ends), taken without waiting.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class LockResult {
    ok,    // taken; the file holds the note given
    held,  // another holder has it (another process, or another FileLock of this one)
    error  // the file cannot be created or opened
};

class FileLock {
  public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates `path` (UTF-8) when missing and takes the lock. On ok the file's text becomes
    // `note`; on held `detail` gets the holder's note (possibly empty), on error the system's
    // reason. A FileLock that holds a lock releases it first.
    LockResult acquire(const std::string& path, const std::string& note, std::string& detail);
    // Gives the lock up; the file stays.
    void release();
    bool held() const { return handle_ != INVALID; }

  private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t handle_ = INVALID;  // a descriptor, or a Windows handle
};

// The id of this process.
unsigned long current_process_id();

}  // namespace platform
