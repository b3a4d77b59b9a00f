// The on-disk queue of messages that wait for the broker's acknowledgement: one file per
// message in one folder, named by a sequence number, so the order survives a restart of the
// service. A message is on disk before its first attempt and leaves only when acknowledged;
// the folder is bounded, and when full the oldest messages go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

struct OutboxMessage {
    uint64_t seq = 0;      // set by push
    std::string function;  // "count" or "check": the topic it goes to
    std::string key;  // the task folder ("YYYYMMDD/HHMMSS_id"), what subscribers de-duplicate by
    int64_t queued_unix_ms = 0;
    std::string payload;
};

class MqttOutbox {
  public:
    // Opens (and creates) `dir`: finds the messages a previous run left, removes the pieces of
    // writes that a crash cut short. False when the folder cannot be made.
    bool open(const std::string& dir, uint64_t max_bytes);

    // Writes the message to disk before it returns. When the outbox would hold more than its
    // bound, the oldest messages are removed first; `dropped` gets their number. A message
    // larger than the whole bound is kept alone. False when the file cannot be written.
    bool push(OutboxMessage m, size_t* dropped);
    // The oldest message; false when there is none. A file that can no longer be read is
    // removed and counted in `unreadable`.
    bool front(OutboxMessage& out, size_t* unreadable = nullptr);
    // Removes the message (acknowledged); nothing when it is gone already.
    void remove(uint64_t seq);

    size_t size() const;
    uint64_t bytes() const;
    // Queue time of the oldest message; 0 when empty.
    int64_t oldest_unix_ms() const;

  private:
    struct Entry {
        uint64_t seq;
        uint64_t bytes;
        int64_t queued_unix_ms;
    };
    std::string file_of(uint64_t seq) const;
    void drop_front_locked();

    mutable std::mutex mtx_;
    std::string dir_;
    uint64_t max_bytes_ = 0;
    std::deque<Entry> index_;  // oldest first
    uint64_t total_ = 0;
    uint64_t next_seq_ = 1;
};
