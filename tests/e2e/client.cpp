/*
 * Starts a simulator and the service under test as child processes, talks to the service over
 * loopback sockets and reads back what it answered or printed. A run starts the simulator first,
 * because the port read from its output goes into the configuration written for the service.
 * Readiness, early exit and port clashes are all detected from text in the output files under the
 * run's directory. A client then sends commands and takes replies one by one from a queue that it
 * fills from the socket.
 */
#include "client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <system_error>

#include "process.h"

namespace e2e {

namespace {
// The low end of the range the system draws ports for bind(0) and connect() from.
int ephemeral_low() {
    // An unreadable file gives 32768, which still leaves free_port() a range to pick from.
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return (f >> low) ? low : 32768;
}
}  // namespace

uint16_t free_port() {
    // Below the ephemeral range: the simulators of parallel tests bind port 0 and every client
    // connects from an ephemeral port, so a port picked inside it can be taken again before the
    // service under test binds it.
    constexpr int LOWEST = 20000;
    const int low = ephemeral_low();
    // With low at 32768 the pick is from 20000 to 32767. When the ephemeral range starts at 21000
    // or lower, too few ports would lie below it, so the system chooses instead.
    if (low > LOWEST + 1000) {
        thread_local std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> pick(LOWEST, low - 1);
        for (int i = 0; i < 64; ++i) {
            const auto port = static_cast<uint16_t>(pick(rng));
            platform::Socket s(platform::tcp_socket());
            // The bind only probes the port and the caller gets a bare number, so it has to cope
            // with losing the port, as launch_service() does.
            if (platform::bind_socket(s.get(), {platform::LOOPBACK_IP, port})) return port;
        }
    }
    // Reached when there is no room below the ephemeral range or 64 picks were all taken.
    platform::Socket s(platform::tcp_socket());
    platform::bind_socket(s.get(), {platform::LOOPBACK_IP, 0});
    platform::Endpoint ep;
    platform::local_endpoint(s.get(), ep);
    return ep.port;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // Stepping by one character counts overlapping matches: "aa" occurs three times in "aaaa". An
    // empty needle gives the text's length plus one.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

namespace {
// A recursive-descent check for the compact objects expected as replies. Each method starts at i
// and on success leaves i just past what it read; after a failure i has no meaning. It holds a
// reference, so the text must outlive it.
struct JsonCheck {
    const std::string& s;
    size_t i = 0;
    bool str() {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (static_cast<unsigned char>(s[i]) < 0x20) return false;
            // Steps over the character after a backslash, so that the quote in \" does not end the
            // string.
            if (s[i] == '\\' && ++i >= s.size()) return false;
        }
        // The loop stops at the closing quote or at the end of the text; only the quote counts as
        // success, and it is consumed.
        return i++ < s.size();
    }
    bool num() {
        size_t b = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
        // Fails when nothing was read, as for the missing value in {"a":}.
        return i > b;
    }
    bool obj() {
        if (i >= s.size() || s[i++] != '{') return false;
        if (i < s.size() && s[i] == '}') return ++i, true;
        for (;;) {
            if (!str() || i >= s.size() || s[i++] != ':') return false;
            // The first character picks the reader. Whatever is neither a string nor an object
            // goes to num(), so arrays, true, null and spaces are rejected.
            bool ok = i < s.size() && (s[i] == '"' ? str() : s[i] == '{' ? obj() : num());
            if (!ok || i >= s.size()) return false;
            if (s[i] == '}') return ++i, true;
            // After a comma the loop demands another key, so {"a":1,} fails.
            if (s[i++] != ',') return false;
        }
    }
};
}  // namespace

bool well_formed(const std::string& reply) {
    JsonCheck c{reply};
    // The position check rejects text after the object, as in {"a":1}x.
    return c.obj() && c.i == reply.size();
}

void log_reply(const std::string& reply) {
    const char* path = std::getenv("NERIO2_REPLY_LOG");
    if (!path || !*path || reply.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // One write on an O_APPEND descriptor: lines of tests running in parallel never interleave.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = reply + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

int fd_count(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    // -1 tells a process whose descriptors cannot be listed from one that has none open.
    return ec ? -1 : n;
}

uint16_t sim_port_from(const std::string& out_file) {
    if (!wait_for_text(out_file, "listening on", std::chrono::seconds(10))) return 0;
    std::smatch m;
    const std::string out = read_file(out_file);
    if (!std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
}

void write_service_config(const std::string& dir, uint16_t sim_port, const std::string& mode,
                          uint16_t server_port, const std::string& extra) {
    const std::string examples = std::string(NERIO2_EXAMPLES_DIR) + "/config/";
    std::filesystem::create_directories(dir + "/config");
    std::error_code ec;
    // A speed.txt that a test has already put there is kept.
    std::filesystem::copy_file(examples + "speed.txt", dir + "/config/speed.txt",
                               std::filesystem::copy_options::skip_existing, ec);
    std::string text = read_file(examples + "config");
    // The new keys go directly behind the opening brace of the section, and the example's other
    // keys stay after them.
    text = std::regex_replace(
        text, std::regex("\"radar\"\\s*:\\s*\\{"),
        "\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim_port) + ",",
        std::regex_constants::format_first_only);
    text = std::regex_replace(
        text, std::regex("\"server\"\\s*:\\s*\\{"),
        "\"server\": {\"mode\": \"" + mode + "\", \"port\": " + std::to_string(server_port) + ",",
        std::regex_constants::format_first_only);
    const size_t brace = text.find("\n{");
    // Goes in behind the first brace that starts a line. The text is pasted as it is with a comma
    // added, so it must be whole members without a trailing comma.
    if (!extra.empty() && brace != std::string::npos) text.insert(brace + 2, extra + ",");
    write_file(dir + "/config/config", text);
}

Launched launch_service(const std::string& dir, uint16_t sim_port, const std::string& mode,
                        const std::vector<std::string>& argv, uint16_t port,
                        const std::string& extra) {
    using namespace std::chrono_literals;
    const std::string out = dir + "/out.txt", err = dir + "/err.txt";
    Launched l;
    // Another process may still take a picked port before the service binds it; such a start
    // is given up for one on a fresh port. A port the caller chose is kept.
    for (int attempt = 0; attempt < 5; ++attempt) {
        l.port = port ? port : free_port();
        write_service_config(dir, sim_port, mode, l.port, extra);
        // Destroys the previous Process first; plain assignment would start the new one while the
        // old object still existed, on the same directory and output files.
        l.proc.reset();
        l.proc = std::make_unique<Process>(argv, dir, out, err);
        const auto end = std::chrono::steady_clock::now() + 30s;
        bool ended = false;
        // Waits in slices of 100 ms, so a service that ends early is noticed long before the 30 s
        // are over.
        while (!(l.ready = wait_for_text(out, "初始化完成", 100ms)) &&
               std::chrono::steady_clock::now() < end) {
            if ((ended = read_file(out).find("[完成] 程序运行结束。") != std::string::npos)) break;
        }
        // Only a service that ended by itself on a picked port is tried again, and only if its
        // error output names that port. After other failures the caller gets ready as false.
        if (l.ready || !ended || port) break;
        const std::string e = read_file(err);
        if (e.find("端口 " + std::to_string(l.port) + " 失败!") == std::string::npos) break;
    }
    return l;
}

std::string http_exchange(uint16_t port, const std::string& request) {
    platform::Socket s(platform::tcp_socket());
    if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, port})) return "";
    platform::set_recv_timeout(s.get(), 30000);
    platform::send_all(s.get(), request.data(), request.size());
    std::string got;
    char b[65536];
    long n;
    // Reads until the peer closes or receiving fails, so a reply may come back cut short.
    while ((n = platform::recv_bytes(s.get(), b, sizeof b)) > 0)
        got.append(b, static_cast<size_t>(n));
    return got;
}

std::string post_request(const std::string& body) {
    return "POST /cmd HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void send_cycling_command(Client& c, unsigned roll, const std::string& id,
                          const std::string& scan_time, unsigned stops) {
    // With stops = 2 the roll is taken modulo 7: 0 and 1 start a plain count, 2 a timed one, 3 a
    // check, 4 and 5 stop, 6 asks for config. With stops = 0 no stop is sent.
    const unsigned pick = roll % (5 + stops);
    if (pick <= 1) {
        c.send(R"({"function":"count","scan":"start","task_id":")" + id + "\"," + BOX + "}");
    } else if (pick == 2) {
        c.send(R"({"function":"count","scan":"start","scanTime":)" + scan_time + R"(,"task_id":")" +
               id + "\"," + BOX + "}");
    } else if (pick == 3) {
        c.send(R"({"function":"check","scan":"start","task_id":")" + id + "\"}");
    } else if (pick < 4 + stops) {
        c.send(R"({"function":"count","scan":"stop"})");
    } else {
        c.send(R"({"function":"config"})");
    }
}

ServiceRun::ServiceRun(const std::string& tag) : dir_(make_temp_dir(tag)) {}

ServiceRun::~ServiceRun() {
    if (svc_) svc_->signal(SIGKILL);
    if (sim_) sim_->signal(SIGTERM);
    // After a failed test the directory stays, with its configuration and outputs, for inspection.
    if (!dir_.empty() && !::testing::Test::HasFailure()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

uint16_t ServiceRun::start_sim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NERIO2_SIM_BIN, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    sim_ = std::make_unique<Process>(argv, dir_, dir_ + "/sim.out", sim_err());
    // start_service() writes this port into the configuration, so the simulator has to be started
    // before it.
    return sim_port_ = sim_port_from(dir_ + "/sim.out");
}

bool ServiceRun::start_service(const std::string& mode, const std::vector<std::string>& argv,
                               uint16_t port, const std::string& extra) {
    Launched l = launch_service(dir_, sim_port_, mode, argv, port, extra);
    svc_ = std::move(l.proc);
    // Taken from the launch, since the port may have been picked there or changed by a retry.
    port_ = l.port;
    return ready_ = l.ready;
}

std::string ServiceRun::out() const {
    return read_file(out_path());
}
std::string ServiceRun::err() const {
    return read_file(dir_ + "/err.txt");
}

bool ServiceRun::wait_out(const std::string& needle, std::chrono::milliseconds t) const {
    return wait_for_text(out_path(), needle, t);
}

Client::Client(uint16_t port) : s_(platform::tcp_socket()) {
    ok_ = platform::connect_start(s_.get(), {platform::LOOPBACK_IP, port});
}

void Client::send(const std::string& cmd) {
    std::string t = cmd + ">";
    platform::send_all(s_.get(), t.data(), t.size());
}

std::string Client::next(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so replies arriving in pieces do not extend the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The queue comes before the closed check, so replies received before the connection ended
        // are still handed out.
        if (!replies_.empty()) {
            std::string m = std::move(replies_.front());
            replies_.pop_front();
            log_reply(m);
            return m;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || closed_) return "";
        if (platform::wait_readable(s_.get(), static_cast<int>(left.count())) !=
            platform::WaitResult::ready)
            return "";
        char b[4096];
        long n = platform::recv_bytes(s_.get(), b, sizeof b);
        if (n <= 0) {
            closed_ = true;
            return "";
        }
        // One read may complete several replies or none; the loop then looks at the queue again.
        framer_.feed(b, static_cast<size_t>(n),
                     [this](const std::string& m) { replies_.push_back(m); });
    }
}

std::string Client::ask(const std::string& cmd, std::chrono::milliseconds timeout) {
    send(cmd);
    // This is the next reply in order, which may belong to an earlier command whose reply was not
    // yet taken.
    return next(timeout);
}

std::vector<std::string> Client::finish() {
    ::shutdown(s_.get(), SHUT_WR);
    std::vector<std::string> got;
    // Closing only the sending side leaves replies readable. Collecting ends when the connection
    // closes or 10 s pass without a reply.
    for (std::string m; !(m = next(std::chrono::seconds(10))).empty();) got.push_back(m);
    s_.reset();
    return got;
}

}  // namespace e2e
