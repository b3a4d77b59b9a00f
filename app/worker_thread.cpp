/*
 * Runs one body on a thread whose pauses stop() can cut short, with stop_ guarded by mtx_ and cv_
 * as the wake-up.
 */
#include "worker_thread.h"

#include <chrono>
#include <system_error>
#include <utility>

WorkerThread::~WorkerThread() {
    stop();
}

bool WorkerThread::start(std::function<void()> body) {
    std::lock_guard<std::mutex> lk(mtx_);
    // A body that returned by itself still counts until stop() joins it.
    if (th_.joinable()) return false;
    stop_ = false;
    try {
        th_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void WorkerThread::stop() {
    std::thread th;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        stop_ = true;
        th = std::move(th_);
    }
    cv_.notify_all();
    // Joined without mtx_, which pause() needs in order to return.
    if (th.joinable()) th.join();
}

bool WorkerThread::pause(int ms) {
    std::unique_lock<std::mutex> lk(mtx_);
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return stop_; });
}
