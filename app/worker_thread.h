// A background thread that runs one body until it is stopped. The body sleeps only through
// pause(), so a stop wakes it at once instead of after its interval.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread();  // stops the thread
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // False when a body runs already or the thread cannot be created.
    bool start(std::function<void()> body);
    // Asks the body to end, wakes its pause and joins it. Safe when nothing runs.
    void stop();
    // For the body: sleeps up to `ms` (none when negative); false when stopped first.
    bool pause(int ms);

  private:
    std::thread th_;
    std::mutex mtx_;
    std::condition_variable cv_;
    bool stop_ = false;
};
