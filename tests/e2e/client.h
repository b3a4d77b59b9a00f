// Loopback clients, checks and service set-up shared by the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "process.h"
#include "tcp_server.h"

namespace e2e {

class Client;

// Built with a sanitizer: its timing and memory figures say nothing about the plain build, so
// tests that judge such figures only report them there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED_BUILD = true;
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif

// The box of the count requests: 400 x 300 x 250 mm, at most 8 a layer.
inline const std::string BOX = R"("l":400,"w":300,"h":250,"maxPerLayer":8)";

// A loopback port nothing is bound to at the moment of the call, outside the range the system
// hands out for port 0 where it can.
uint16_t free_port();
int count_of(const std::string& text, const std::string& needle);
// A strict check of the reply shapes: one JSON object of string, number and object members.
bool well_formed(const std::string& reply);
// Appends one reply of the service to the file named by NERIO2_REPLY_LOG (one reply a line),
// so that every reply the tests receive can be checked against the protocol's schemas.
void log_reply(const std::string& reply);
// Open file descriptors of a process; -1 when they cannot be listed.
int fd_count(pid_t pid);

// The port a simulator reports in its "listening on" line of `out_file`; 0 when it does not
// come up within 10 s.
uint16_t sim_port_from(const std::string& out_file);
// Writes `dir`/config/config (the example configuration with the simulator's address and the
// server's mode and port put first in their sections, where the first occurrence of a key is the
// one read; `extra` members put first in the whole object) and the example speed profile.
void write_service_config(const std::string& dir, uint16_t sim_port, const std::string& mode,
                          uint16_t server_port, const std::string& extra = "");

// Sends `request` on a fresh loopback connection and returns every byte until the service closes
// it (30 s receive time-out); "" when the connection fails.
std::string http_exchange(uint16_t port, const std::string& request);
// A POST of `body` to /cmd.
std::string post_request(const std::string& body);

// Sends one command of a random cycling mix for task `id`, picked by `roll` among 5 + `stops`:
// two untimed counts, a count of `scan_time` seconds, a check, `stops` stops and a reload.
void send_cycling_command(Client& c, unsigned roll, const std::string& id,
                          const std::string& scan_time, unsigned stops);

// A service started by launch_service: `ready` once it listens on `port`.
struct Launched {
    std::unique_ptr<Process> proc;
    uint16_t port = 0;
    bool ready = false;
};
// Writes the configuration (as write_service_config) and starts `argv` in `dir`, with stdout
// and stderr in out.txt and err.txt, then waits up to 30 s until the service listens; a service
// that ends is not waited for. With `port` 0 a free port is picked, and picked again when the
// service fails to bind it.
Launched launch_service(const std::string& dir, uint16_t sim_port, const std::string& mode,
                        const std::vector<std::string>& argv, uint16_t port = 0,
                        const std::string& extra = "");

// The simulator and the service as processes in a fresh working directory: the simulator on a
// port it picks itself, then the service against it. At the end the service is killed, the
// simulator stopped, and the directory removed unless the test failed.
class ServiceRun {
  public:
    explicit ServiceRun(const std::string& tag);
    ~ServiceRun();
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    // Starts the simulator with "--port 0" and `args`; its port, 0 when it does not come up.
    uint16_t start_sim(const std::vector<std::string>& args);
    // Starts `argv` as launch_service does, in place of a service started before; ready().
    bool start_service(const std::string& mode, const std::vector<std::string>& argv,
                       uint16_t port = 0, const std::string& extra = "");

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    uint16_t sim_port() const { return sim_port_; }
    // The service's process id once it listens; -1 before.
    pid_t pid() const { return ready_ ? svc_->pid() : -1; }
    const std::string& dir() const { return dir_; }
    std::string out_path() const { return dir_ + "/out.txt"; }
    std::string sim_err() const { return dir_ + "/sim.err"; }
    std::string out() const;
    std::string err() const;
    Process& process() { return *svc_; }
    bool wait_out(const std::string& needle,
                  std::chrono::milliseconds t = std::chrono::seconds(20)) const;

  private:
    std::string dir_;
    std::unique_ptr<Process> sim_, svc_;
    uint16_t sim_port_ = 0, port_ = 0;
    bool ready_ = false;
};

// One TCP command connection; replies are split at '>' by the server's own framer. A reply
// counts as complete only with its '>': bytes left without one stay in leftover().
class Client {
  public:
    explicit Client(uint16_t port);
    bool ok() const { return ok_; }
    void send(const std::string& cmd);
    // The next reply, or "" when none arrives in time or the connection ended.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string ask(const std::string& cmd,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Half-closes and returns every message that arrives until the server closes too, so that
    // nothing pushed before the server saw the end is missed.
    std::vector<std::string> finish();
    std::string leftover() const { return framer_.rest(); }

  private:
    platform::Socket s_;
    bool ok_ = false;
    bool closed_ = false;
    CommandFramer framer_;
    std::deque<std::string> replies_;
};

}  // namespace e2e
