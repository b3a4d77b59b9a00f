/// @file
/// Byte-order helpers and the blocking queue shared by the driver's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace nerio2 {

/// π as a literal rather than M_PI, which the C++ standard does not define (MSVC and strict
/// modes leave it out); the driver's point conversions are fixed to this value.
inline constexpr double PI = 3.141592653589793;

/// All wire integers are big-endian; these work byte by byte, so they are
/// independent of host order and alignment.
inline uint16_t UInt16Val2HostOrder(const void* ptr) {
    const auto* p = static_cast<const unsigned char*>(ptr);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t UInt32Val2HostOrder(const void* ptr) {
    const auto* p = static_cast<const unsigned char*>(ptr);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t UInt64Val2HostOrder(const void* ptr) {
    const auto* p = static_cast<const unsigned char*>(ptr);
    return (static_cast<uint64_t>(UInt32Val2HostOrder(p)) << 32) | UInt32Val2HostOrder(p + 4);
}

inline int64_t Int64Val2HostOrder(const void* ptr) {
    /// Two's complement conversion is well defined from C++20 on.
    return static_cast<int64_t>(UInt64Val2HostOrder(ptr));
}

inline void UInt16Val2BigOrder(uint16_t val, void* ptr) {
    auto* p = static_cast<unsigned char*>(ptr);
    p[0] = static_cast<unsigned char>(val >> 8);
    p[1] = static_cast<unsigned char>(val & 0xFF);
}

inline void UInt32Val2BigOrder(uint32_t val, void* ptr) {
    auto* p = static_cast<unsigned char*>(ptr);
    p[0] = static_cast<unsigned char>(val >> 24);
    p[1] = static_cast<unsigned char>((val >> 16) & 0xFF);
    p[2] = static_cast<unsigned char>((val >> 8) & 0xFF);
    p[3] = static_cast<unsigned char>(val & 0xFF);
}

/// Bounded FIFO between the receive thread and the consumers. When full, the
/// oldest item is dropped so a slow consumer sees the newest data.
template <typename T>
class SynchronizedQueue {
  public:
    explicit SynchronizedQueue(size_t max_size) : m_max_size(max_size) {}
    SynchronizedQueue(const SynchronizedQueue&) = delete;
    SynchronizedQueue& operator=(const SynchronizedQueue&) = delete;

    /// Both return how many items were given up for this one: the oldest ones pushed out of a
    /// full queue, or the item itself when the queue no longer takes any.
    size_t enqueue(const T& data) {
        size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_enqueue_data) return 1;
            dropped = dropOldestIfFull();
            m_queue.push_back(data);
        }
        m_cond.notify_one();
        return dropped;
    }

    size_t enqueue(T&& data) {
        size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_enqueue_data) return 1;
            dropped = dropOldestIfFull();
            m_queue.push_back(std::move(data));
        }
        m_cond.notify_one();
        return dropped;
    }

    /// time_out in ms; 0 waits without limit. False on time-out or when ended.
    bool dequeue(T& result, uint16_t time_out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_queue.empty() && !m_request_to_end) {
            if (time_out == 0) {
                m_cond.wait(lock);
            } else if (m_cond.wait_for(lock, std::chrono::milliseconds(time_out)) ==
                       std::cv_status::timeout) {
                if (m_queue.empty() && !m_request_to_end) return false;
            }
        }
        if (m_request_to_end) {
            doEndActions();
            return false;
        }
        result = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    /// Non-blocking variant of dequeue.
    bool tryDequeue(T& result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty() || m_request_to_end) return false;
        result = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    /// Ends the queue: waiting consumers return false, later items are refused.
    void stopQueue() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_request_to_end = true;
            doEndActions();
        }
        m_cond.notify_all();
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

    bool isEmpty() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.empty();
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.clear();
    }

  private:
    size_t dropOldestIfFull() {
        size_t dropped = 0;
        if (m_max_size != 0) {
            while (m_queue.size() >= m_max_size) {
                m_queue.pop_front();
                ++dropped;
            }
        }
        return dropped;
    }
    /// Called with the lock held.
    void doEndActions() {
        m_enqueue_data = false;
        m_queue.clear();
    }

    size_t m_max_size;
    std::deque<T> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_request_to_end = false;
    bool m_enqueue_data = true;
};

}  // namespace nerio2
