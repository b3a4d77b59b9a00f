#pragma once

#include <functional>

namespace platform {
/// Calls fn once, on a thread of its own, when the process is asked to stop (SIGINT/SIGTERM;
/// Ctrl+C, Ctrl+Break and console close on Windows). Call it before starting other threads.
bool on_stop_request(std::function<void()> fn);
/// Asks for the same stop from inside the process (a service manager's stop control); the
/// function runs once, on a thread of its own, however often a stop is asked for.
void request_stop();
}  // namespace platform
