/*
 * Imitates a lidar device on a loopback address, over TCP or UDP, sending simulated scans or the
 * items of a recording. start() checks the options, binds the socket and launches one worker
 * thread, which stop() wakes and joins. In its loop the worker asks pace() what is due, waits that
 * long for commands, then answers them or sends the next item. Commands pass through handle(), the
 * write gate and apply_write() into the registers and the scan geometry. mtx_ guards the
 * registers, geometry copy, command log and client handle, which other threads may use; the scan
 * engine and schedule belong to the worker.
 */
#include "nerio2_sim/simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "nerio2_sim/wire.h"

namespace nerio2sim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {
// PTP time of the device's boot, in nanoseconds (a fixed value keeps runs reproducible).
constexpr uint64_t PTP_BOOT_NS = 1735689600000000000ull;
// Deviation reports say the last synchronisation was this long ago.
constexpr int64_t LAST_SYNC_AGO_NS = 125000000;
// Longest single wait for a socket, and so roughly how long the worker may take to notice the stop
// flag if nothing wakes it.
constexpr int IDLE_WAIT_MS = 100;
// Size of one TCP read, not a limit on messages: the FrameReader joins what arrives in parts.
constexpr size_t RECV_CHUNK = 32768;
}  // namespace

bool is_loopback(uint32_t ip) {
    return (ip >> 24) == 127;
}

// Writes out only on success; callers rely on that when the text is empty and the endpoint has to
// keep its default.
bool parse_loopback_endpoint(const std::string& text, platform::Endpoint& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    uint32_t ip = 0;
    if (!platform::parse_ipv4(text.substr(0, colon), ip) || !is_loopback(ip)) return false;
    const std::string p = text.substr(colon + 1);
    // With one to five digits and nothing else, stoul() cannot throw. A value such as 99999 gets
    // through here and is refused by the range check.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long port = std::stoul(p);
    if (port == 0 || port > 65535) return false;
    out.ip = ip;
    out.port = static_cast<uint16_t>(port);
    return true;
}

static DeviceIdentity identity_of(const Options& o, uint32_t ip) {
    DeviceIdentity id;
    id.device_ip = ip;
    id.current_proto = o.udp ? 2 : 1;
    id.start_angle = o.geometry.start_angle;
    id.end_angle = o.geometry.end_angle;
    id.resolution = o.geometry.resolution;
    // The rate has to fit a byte, while start() accepts up to 1000: 600 is reported as 255, 0.5 as
    // 1 and 12.7 as 12.
    id.motor_hz = static_cast<uint8_t>(std::clamp(o.hz, 1.0, 255.0));
    id.ptp = o.ptp;
    platform::Endpoint d;
    if (parse_loopback_endpoint(o.dest, d)) {
        id.dest_ip = d.ip;
        id.dest_port = d.port;
    }
    return id;
}

// The other members read opt_ and not the moved-from parameter, so opt_ has to be declared ahead
// of them. The fault generator gets a changed seed, so it does not start from the same value as
// the engine, yet the same option repeats the same faults.
Simulator::Simulator(Options options)
    : opt_(std::move(options)),
      geo_(opt_.geometry),
      gate_(opt_.unlock_key),
      engine_(opt_.scene, opt_.geometry, opt_.seed),
      fault_rng_(opt_.seed ^ 0x9E3779B97F4A7C15ull) {}

// A std::thread destroyed while joinable ends the program, so the worker is joined first.
Simulator::~Simulator() {
    stop();
}

// The options are checked before the socket is made, and the thread is launched last, when the
// state it reads is complete. On failure the reason goes to err, which may be null.
bool Simulator::start(std::string* err) {
    auto fail = [&](const std::string& m) {
        if (err) *err = m;
        listen_.reset();
        return false;
    };
    if (thread_.joinable()) return fail("already started");
    uint32_t ip = 0;
    if (!platform::parse_ipv4(opt_.bind_ip, ip) || !is_loopback(ip)) {
        return fail("bind address must be a loopback address: " + opt_.bind_ip);
    }
    if (!opt_.geometry.valid()) return fail("invalid scan geometry");
    if (opt_.hz <= 0 || opt_.hz > 1000) return fail("scan rate must be above 0 and at most 1000");
    if (opt_.data_type > 2) return fail("data type must be 0, 1 or 2");
    if (!opt_.dest.empty()) {
        platform::Endpoint d;
        if (!parse_loopback_endpoint(opt_.dest, d)) {
            return fail("destination must be a loopback ip:port: " + opt_.dest);
        }
    }
    if (replaying()) {
        Recording rec;
        std::string why;
        if (!read_recording(opt_.replay, rec, &why)) return fail(why);
        // Recorded items are sent as raw bytes, so a recording fits just the protocol it was made
        // with.
        if (rec.udp != opt_.udp) {
            return fail(std::string("the recording is of the ") + (rec.udp ? "UDP" : "TCP") +
                        " protocol");
        }
        replay_ = replay_items(rec);
        if (replay_.empty()) return fail("the recording holds no lidar data");
    }
    if (!opt_.record.empty() && !recorder_.open(opt_.record, opt_.udp)) {
        return fail("cannot create the recording " + opt_.record);
    }
    platform::net_startup();
    listen_.reset(opt_.udp ? platform::udp_socket() : platform::tcp_socket());
    if (!listen_.valid()) return fail("cannot create a socket");
    // Lets a new run bind the port while old connections on it are still in TIME_WAIT.
    if (!opt_.udp) platform::set_reuse_addr(listen_.get());
    if (!platform::bind_socket(listen_.get(), platform::Endpoint{ip, opt_.port})) {
        return fail("cannot bind " + opt_.bind_ip + ":" + std::to_string(opt_.port));
    }
    // With the refuse fault the port is bound but not listening, so the system turns connection
    // attempts away.
    if (!opt_.udp && !opt_.faults.refuse && !platform::listen_socket(listen_.get(), 4)) {
        return fail("cannot listen");
    }
    platform::Endpoint local;
    if (!platform::local_endpoint(listen_.get(), local)) return fail("cannot read the bound port");
    // Read back from the socket because port 0 in the options lets the system choose one.
    port_ = local.port;
    {
        // The registers are built after binding because they report the actual port.
        std::lock_guard<std::mutex> lk(mtx_);
        DeviceIdentity id = identity_of(opt_, ip);
        (opt_.udp ? id.udp_port : id.tcp_port) = port_;
        regs_ = RegisterFile(id);
    }
    // Set before the thread starts, since its loops read both the clock base and the flag.
    boot_ = Clock::now();
    stop_ = false;
    thread_ = std::thread([this] { opt_.udp ? run_udp() : run_tcp(); });
    return true;
}

// The flag goes up first, then the sockets are shut down to wake a waiting worker. Closing the
// listener and the recording comes after the join, when the worker no longer uses them. A second
// call finds nothing to join. Must not be called from on_event or on_command: those run on the
// worker, which would join itself.
void Simulator::stop() {
    stop_ = true;
    {
        // run_tcp() clears client_ and closes the socket under this same lock, so the handle shut
        // down here is still open.
        std::lock_guard<std::mutex> lk(mtx_);
        if (client_ != platform::INVALID_SOCK) platform::shutdown_socket(client_);
    }
    if (listen_.valid()) platform::shutdown_socket(listen_.get());
    if (thread_.joinable()) thread_.join();
    listen_.reset();
    recorder_.close();
}

std::vector<CommandRecord> Simulator::commands() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return commands_;
}

// Takes mtx_, which is not recursive, so it must not be called with the lock held. The worker uses
// it too, in next_scan().
uint32_t Simulator::register_value(uint8_t code) const {
    std::lock_guard<std::mutex> lk(mtx_);
    return regs_.value(code);
}

// Returns the guarded copy, because the engine's own geometry is used by the worker without a
// lock.
ScanGeometry Simulator::geometry() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return geo_;
}

uint64_t Simulator::device_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - boot_).count());
}

// Runs the callback on the calling thread. Call it without mtx_ held, or a callback that asks for
// commands() would deadlock.
void Simulator::event(const std::string& text) {
    if (opt_.on_event) opt_.on_event(text);
}

// Switching to the present state does nothing, so a repeated enable command does not restart the
// schedule. Call it without mtx_ held, since it locks for the register.
void Simulator::set_streaming(bool on) {
    if (on == streaming_.load()) return;
    if (on) {
        // A new stream starts again at scan 0 and at the first recorded item. packet_id_ is not
        // reset, so ids run on across streams.
        stream_index_ = 0;
        replay_next_ = 0;
        stream_start_ms_ = device_ms();
        stream_base_ = Clock::now();
        // Makes the first PTP report due as soon as the stream begins.
        next_ptp_ = stream_base_;
        event("stream started");
    } else {
        event("stream stopped");
    }
    streaming_ = on;
    std::lock_guard<std::mutex> lk(mtx_);
    regs_.set(CMD_ENABLE_DATA, on ? 1 : 0);
}

// Runs after the gate has accepted the write. The outcome goes into rec, which handle() logs.
void Simulator::apply_write(uint8_t code, uint32_t arg, CommandRecord& rec) {
    const CommandInfo* info = find_command(code);
    if (!info) {
        rec.note = "unknown command";
        return;
    }
    if (!info->writable) {
        rec.note = "read-only";
        return;
    }
    // Set in advance; the range check below takes it back.
    rec.applied = true;
    if (code == CMD_ENABLE_DATA) {
        set_streaming(arg != 0);
        return;
    }
    if (code == CMD_ANGLE_RANGE || code == CMD_ANGLE_RESOLUTION) {
        // The change is tried on a copy, so a refused value leaves the current geometry whole.
        ScanGeometry g;
        {
            std::lock_guard<std::mutex> lk(mtx_);
            g = geo_;
        }
        if (code == CMD_ANGLE_RANGE) {
            // Both angles travel in one argument, start in the upper half: 0x00640190 gives 100
            // and 400.
            g.start_angle = static_cast<uint16_t>(arg >> 16);
            g.end_angle = static_cast<uint16_t>(arg & 0xFFFF);
        } else {
            const uint32_t ok[] = {1, 2, 4, 8, 16, 32};
            // The full 32-bit argument is compared before it is narrowed; 0x00010001 would
            // otherwise be cut to 1 and pass.
            if (std::find(std::begin(ok), std::end(ok), arg) == std::end(ok))
                g.resolution = 0;
            else
                g.resolution = static_cast<uint16_t>(arg);
        }
        if (!g.valid()) {
            rec.applied = false;
            rec.note = "value out of range";
            return;
        }
        // Needs no lock because the worker alone uses the engine. The copy and the registers below
        // are what other threads see.
        engine_.set_geometry(g);
        std::lock_guard<std::mutex> lk(mtx_);
        geo_ = g;
        regs_.set(CMD_ANGLE_RANGE, (static_cast<uint32_t>(g.start_angle) << 16) | g.end_angle);
        regs_.set(CMD_ANGLE_RESOLUTION, g.resolution);
        rec.note = std::to_string(g.count()) + " points per scan";
        return;
    }
    // Other writes just store the value. It takes effect where the code reads the register back,
    // as next_scan() does for CMD_ENABLE_PTP.
    std::lock_guard<std::mutex> lk(mtx_);
    regs_.set(code, arg);
}

// Shared by TCP and UDP: replies are added to out without framing, and the caller wraps and sends
// them. Malformed messages are reported but not logged as commands.
void Simulator::handle(const unsigned char* msg, size_t n, std::vector<std::string>& out) {
    wire::Command cmd;
    if (!wire::decode_command(msg, n, cmd)) {
        event("malformed command message of " + std::to_string(n) + " bytes ignored");
        return;
    }
    CommandRecord rec;
    rec.code = cmd.code;
    // The silent fault still logs commands but neither answers them nor lets a write reach the
    // gate.
    const bool silent = opt_.faults.silent;
    if (cmd.kind == wire::KIND_READ) {
        rec.kind = CommandRecord::Kind::read;
        std::vector<uint8_t> arg;
        {
            std::lock_guard<std::mutex> lk(mtx_);
            arg = regs_.read(cmd.code);
        }
        // An empty result means the register file does not know the code.
        if (!arg.empty() && !silent) {
            out.push_back(wire::command_response(wire::KIND_READ, cmd.code, arg));
            rec.applied = true;
        } else {
            rec.note = silent ? "silent" : "unknown command";
        }
    } else {
        rec.kind = CommandRecord::Kind::write;
        rec.arg = cmd.arg;
        if (silent) {
            rec.note = "silent";
        } else {
            switch (gate_.on_write(cmd.code, cmd.arg)) {
                case WriteGate::Verdict::unlocked:
                    rec.applied = true;
                    rec.note = "unlocked";
                    break;
                case WriteGate::Verdict::bad_key:
                    rec.note = "wrong unlock key";
                    break;
                case WriteGate::Verdict::locked:
                    rec.note = "not unlocked";
                    break;
                case WriteGate::Verdict::accepted:
                    apply_write(cmd.code, cmd.arg, rec);
                    break;
            }
            // The answer carries the register as it stands after the write, so a refused write
            // returns the old value. Unknown codes get no answer.
            if (opt_.answer_writes && find_command(cmd.code)) {
                std::vector<uint8_t> arg;
                {
                    std::lock_guard<std::mutex> lk(mtx_);
                    arg = regs_.read(cmd.code);
                }
                out.push_back(wire::command_response(wire::KIND_WRITE, cmd.code, arg));
            }
        }
    }
    // Called before the lock is taken, so the callback may use commands(); this record is not in
    // that list yet.
    if (opt_.on_command) opt_.on_command(describe(rec));
    std::lock_guard<std::mutex> lk(mtx_);
    commands_.push_back(std::move(rec));
}

// Fills pkt with pointers into dist_ and inten_, so the packet is valid until the next scan is
// made. Returns false and leaves pkt untouched when the scan is lost.
bool Simulator::next_scan(wire::ScanPacket& pkt, uint64_t index_on_conn) {
    const double period_ms = 1000.0 / opt_.hz;
    // Scan time follows from the index and not from the wall clock, so delays do not change the
    // scene: at 50 Hz, index 3 is 60 ms.
    const double stream_ms = static_cast<double>(stream_index_) * period_ms;
    ++stream_index_;
    // Id and index advance before the loss is decided, so a lost scan leaves a gap in the ids.
    const uint32_t id = packet_id_++;
    if (engine_.next_scan_lost()) {
        ++scans_lost_;
        return false;
    }
    const Scene& sc = engine_.scene();
    const double travel = sc.motion.travel_mm(sc.scene_time(stream_ms));
    engine_.scan(travel, dist_, inten_);
    const ScanGeometry& g = engine_.geometry();
    const bool ptp = register_value(CMD_ENABLE_PTP) != 0;
    const uint64_t ms = stream_start_ms_ + static_cast<uint64_t>(stream_ms);
    pkt = wire::ScanPacket{};
    pkt.packet_id = id;
    pkt.ptp = ptp;
    pkt.process_delay = opt_.process_delay;
    pkt.data_type = opt_.data_type;
    pkt.resolution = g.resolution;
    pkt.start_angle = g.start_angle;
    // Computed from the point count, so the packet's end angle may differ from the one that was
    // set.
    pkt.end_angle = static_cast<uint16_t>(g.start_angle + g.count() * g.resolution);
    // With PTP the stamp is in nanoseconds on the PTP scale, otherwise in milliseconds since
    // start().
    pkt.time_stamp = ptp ? PTP_BOOT_NS + ms * 1000000ull : ms;
    pkt.distance = dist_.data();
    pkt.intensity = inten_.data();
    pkt.count = dist_.size();
    const uint32_t k = opt_.faults.bad_angles_every;
    // A setting of 0 turns the fault off, and testing k first also avoids a division by zero.
    if (k && index_on_conn % k == 0) std::swap(pkt.start_angle, pkt.end_angle);
    return true;
}

// Needs an item left to send. Times count from the first item, so a recording that begins at 5000
// us sends its item of 25000 us 20 ms into the stream.
Clock::time_point Simulator::replay_due() const {
    const uint64_t us = replay_[replay_next_].t_us - replay_.front().t_us;
    return stream_base_ + std::chrono::microseconds(us);
}

// Sleeps until `due` unless the stop flag rises first; true when due.
bool Simulator::wait_due(Clock::time_point due) const {
    while (!stop_) {
        const auto now = Clock::now();
        if (now >= due) return true;
        // Sleeps in steps of at most 20 ms so that a stop is noticed soon.
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, milliseconds(20)));
    }
    return false;
}

// Rounds up, because a wait cut to 0 ms would keep the loop spinning until the moment came: 1.2 ms
// left gives 2. The cap keeps the loop checking the stop flag.
static int ms_until(Clock::time_point due) {
    const auto d = due - Clock::now();
    if (d <= Clock::duration::zero()) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<int>(std::min<long long>((us + 999) / 1000, IDLE_WAIT_MS));
}

// Serves one client at a time; further ones wait in the listen queue until serve() returns.
void Simulator::run_tcp() {
    if (opt_.faults.refuse) {
        while (!stop_) std::this_thread::sleep_for(milliseconds(20));
        return;
    }
    while (!stop_) {
        if (platform::wait_readable(listen_.get(), IDLE_WAIT_MS) != platform::WaitResult::ready) {
            continue;
        }
        platform::Endpoint peer;
        platform::Socket client(platform::accept_socket(listen_.get(), &peer));
        if (!client.valid()) continue;
        if (stop_) break;
        {
            // Publishes the handle so that stop() can wake a blocked connection. If stop() ran
            // just before, serve() sees the flag and returns.
            std::lock_guard<std::mutex> lk(mtx_);
            client_ = client.get();
        }
        ++connections_;
        event("client connected from " + platform::format_ipv4(peer.ip) + ":" +
              std::to_string(peer.port));
        serve(client);
        {
            // Clearing the handle and closing the socket under one lock keeps stop() from shutting
            // down a number that may already belong to another socket.
            std::lock_guard<std::mutex> lk(mtx_);
            client_ = platform::INVALID_SOCK;
            client.reset();
        }
        // Streaming does not carry over; the next client has to enable it unless autostart does.
        set_streaming(false);
        event("client disconnected");
    }
}

// One TCP connection as serve() carries it from turn to turn.
struct Simulator::Link {
    explicit Link(platform::Socket& c) : client(c), buf(RECV_CHUNK) {}
    platform::Socket& client;
    // Keeps an incomplete frame from one read to the next.
    wire::FrameReader reader;
    std::vector<char> buf;
    uint64_t sent_here = 0;  // point-cloud packets sent on this connection
    bool stalled = false;    // the stall fault pauses a connection once
};

Clock::duration Simulator::scan_period() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(1000.0 / opt_.hz));
}

// A snapshot for one turn of the loop, taken anew after commands because they may change it. With
// a 20 ms period, scan 3 is due 60 ms after stream_base_. Once a recording is used up the stream
// is not live, but commands are still answered.
Simulator::Pace Simulator::pace(Clock::duration period) const {
    const bool replay_left = replaying() && replay_next_ < replay_.size();
    Pace p;
    p.live = streaming_.load() && (!replaying() || replay_left);
    p.due =
        replay_left ? replay_due() : stream_base_ + period * static_cast<int64_t>(stream_index_);
    p.wait_ms = !p.live ? IDLE_WAIT_MS : (opt_.fast ? 0 : ms_until(p.due));
    return p;
}

// A stream running more than a second late starts its schedule again from now instead of
// sending the missed scans back to back.
void Simulator::catch_up(Clock::time_point due, Clock::duration period) {
    if (!opt_.fast && Clock::now() - due > std::chrono::seconds(1)) {
        // Moves the base so that the next index is due now: with 20 ms and index 100, the base
        // becomes two seconds ago. Scan time stamps do not use this base and stay regular.
        stream_base_ = Clock::now() - period * static_cast<int64_t>(stream_index_);
    }
}

// A true result also sets the next deadline, so the caller must send the report. Counting from now
// means a late report is not followed by a burst. An interval of 0 turns reports off.
bool Simulator::ptp_report_due(bool ptp) {
    if (!(ptp && Clock::now() >= next_ptp_ && opt_.ptp_report_ms > 0)) return false;
    next_ptp_ = Clock::now() + milliseconds(opt_.ptp_report_ms);
    return true;
}

// Follows the running clock, while scan stamps follow the schedule.
int64_t Simulator::ptp_now_ns() const {
    return static_cast<int64_t>(PTP_BOOT_NS + device_ms() * 1000000ull);
}

// The recorder gets the bytes whole, before the fault below cuts them into random pieces of 1 to
// max_piece bytes to make the client join partial reads.
bool Simulator::send_tcp(platform::socket_t s, const std::string& bytes) {
    if (!opt_.record.empty()) recorder_.write(bytes.data(), bytes.size());
    const size_t max_piece = opt_.faults.max_piece;
    if (max_piece == 0) return platform::send_all(s, bytes.data(), bytes.size());
    std::uniform_int_distribution<size_t> piece(1, max_piece);
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min(piece(fault_rng_), bytes.size() - at);
        if (!platform::send_all(s, bytes.data() + at, n)) return false;
        at += n;
        std::this_thread::yield();
    }
    return true;
}

// Runs one connection until it returns, after which run_tcp() closes the socket. TCP_NODELAY sends
// small replies and pieces at once, and the gate reset keeps an unlock from passing to the next
// client.
void Simulator::serve(platform::Socket& client) {
    platform::set_tcp_nodelay(client.get());
    gate_.reset();
    Link link(client);
    const auto period = scan_period();
    if (opt_.autostart && !opt_.faults.silent) set_streaming(true);
    while (!stop_) {
        const Pace p = pace(period);
        const auto r = platform::wait_readable(client.get(), p.wait_ms);
        if (r == platform::WaitResult::error) return;
        if (r == platform::WaitResult::ready) {
            if (!answer_commands(link)) return;
            // Commands go before scans, and the pace is worked out again because they may have
            // stopped or restarted the stream.
            continue;
        }
        // The wait is capped, so running out of time does not yet mean that the scan is due.
        if (!p.live || !streaming_.load() || (!opt_.fast && Clock::now() < p.due)) continue;
        if (!stream_turn(link, p.due, period)) return;
    }
}

// Returns false when the peer has closed or an error occurred, which ends the connection. One read
// may hold part of a frame or several, hence the loop over the reader.
bool Simulator::answer_commands(Link& link) {
    const long n = platform::recv_bytes(link.client.get(), link.buf.data(), link.buf.size());
    if (n <= 0) return false;
    link.reader.feed(link.buf.data(), static_cast<size_t>(n));
    std::string payload;
    while (link.reader.next(payload)) {
        std::vector<std::string> replies;
        handle(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), replies);
        for (const auto& m : replies) {
            if (!send_tcp(link.client.get(), wire::frame(m))) return false;
        }
    }
    return true;
}

// Picks one thing to send. A recording goes first and bypasses the stall and PTP-only faults,
// which replace a scan once enough packets have gone out on this connection.
bool Simulator::stream_turn(Link& link, Clock::time_point due, Clock::duration period) {
    if (replaying()) return send_replay_item(link);
    const Faults& f = opt_.faults;
    if (f.stall_ms > 0 && !link.stalled && link.sent_here >= f.stall_after_scans &&
        f.stall_after_scans > 0) {
        return stall(link);
    }
    if (f.ptp_only_after_scans > 0 && link.sent_here >= f.ptp_only_after_scans) {
        // A peer that keeps the connection busy without a single scan: one report per period.
        ++stream_index_;
        return send_tcp(link.client.get(), wire::frame(wire::ptp_report_payload(
                                               ptp_now_ns() - LAST_SYNC_AGO_NS, 150)));
    }
    return send_scan(link, due, period);
}

bool Simulator::send_replay_item(Link& link) {
    // The recorded bytes go out as they are, without new framing.
    if (!send_tcp(link.client.get(), replay_[replay_next_].bytes)) return false;
    ++replay_next_;
    ++scans_sent_;
    ++link.sent_here;
    if (replay_next_ == replay_.size()) event("replay finished");
    return true;
}

bool Simulator::stall(Link& link) {
    // Set before the pause so that the next turn does not stall again.
    link.stalled = true;
    event("stalling for " + std::to_string(opt_.faults.stall_ms) + " ms");
    if (!wait_due(Clock::now() + milliseconds(opt_.faults.stall_ms))) return false;
    // The device kept scanning; the scans of the pause are never sent.
    const auto skipped =
        static_cast<uint64_t>(std::llround(opt_.faults.stall_ms * opt_.hz / 1000.0));
    // Index and id jump over the pause: 500 ms at 50 Hz skips 25 scans. The client sees the gap in
    // the ids, and the schedule stays in step with the clock.
    stream_index_ += skipped;
    packet_id_ += static_cast<uint32_t>(skipped);
    scans_lost_ += skipped;
    return true;
}

bool Simulator::send_scan(Link& link, Clock::time_point due, Clock::duration period) {
    // Counted from 1 for this connection, so a fault set to 5 hits the fifth packet. A lost scan
    // does not use up a number.
    const uint64_t index = link.sent_here + 1;
    wire::ScanPacket pkt;
    const bool produced = next_scan(pkt, index);
    catch_up(due, period);
    if (produced) {
        const std::string bytes = scan_frame_bytes(pkt, index);
        if (!send_tcp(link.client.get(), bytes)) return false;
        const uint32_t k = opt_.faults.duplicate_every;
        // The same scan once more: a repeat on the wire, not a scan of its own.
        if (k && index % k == 0 && !send_tcp(link.client.get(), bytes)) return false;
        ++scans_sent_;
        ++link.sent_here;
    }
    // Lost scans count here too, so max_scans limits scan turns and not packets sent.
    ++total_streamed_;
    if (ptp_report_due(pkt.ptp)) {
        std::normal_distribution<double> off(0.0, 200.0);
        const int64_t now_ns = ptp_now_ns();
        if (!send_tcp(link.client.get(),
                      wire::frame(wire::ptp_report_payload(now_ns - LAST_SYNC_AGO_NS,
                                                           std::llround(off(fault_rng_)))))) {
            return false;
        }
    }
    // Ends the stream but keeps the connection open for commands.
    if (opt_.max_scans && total_streamed_ >= opt_.max_scans) set_streaming(false);
    if (opt_.faults.close_after_scans && link.sent_here >= opt_.faults.close_after_scans) {
        event("closing the connection after " + std::to_string(link.sent_here) + " scans");
        return false;
    }
    return true;
}

// Garbage goes ahead of the frame and can meet one of the other faults. Of those, the first that
// matches wins: false length, cut head, bad end mark.
std::string Simulator::scan_frame_bytes(const wire::ScanPacket& pkt, uint64_t index) {
    const std::string payload = wire::point_cloud_payload(pkt);
    const Faults& f = opt_.faults;
    std::string bytes;
    if (f.garbage_bytes > 0 && f.garbage_every > 0 && index % f.garbage_every == 0) {
        // The range leaves out 0xFF, so that byte does not occur in the garbage.
        std::uniform_int_distribution<int> byte(0, 0xFE);
        for (size_t i = 0; i < f.garbage_bytes; ++i) {
            bytes.push_back(static_cast<char>(byte(fault_rng_)));
        }
    }
    if (f.huge_len_every && index % f.huge_len_every == 0) {
        bytes += wire::frame_with(payload, 0xFFFFFFF0u, wire::FRAME_END);
    } else if (f.cut_head_every && index % f.cut_head_every == 0) {
        // At most 15 bytes of the frame are sent, even if the option asks for more.
        bytes += wire::frame(payload).substr(0, std::min<size_t>(f.cut_head_bytes, 15));
    } else if (f.bad_end_every && index % f.bad_end_every == 0) {
        static constexpr unsigned char bad_end[4] = {0xFE, 0xFE, 0xFE, 0x00};
        bytes += wire::frame_with(payload, static_cast<uint32_t>(payload.size()), bad_end);
    } else {
        bytes += wire::frame(payload);
    }
    return bytes;
}

// The UDP side's peer: where scans go, and how many went there.
struct Simulator::UdpPeer {
    // Port 0 means that no destination is known yet.
    platform::Endpoint dest{};
    bool fixed_dest = false;  // set by the options; otherwise the last command's sender
    uint64_t sent = 0;        // scans sent
    // Large enough for any UDP datagram, whose length field has 16 bits.
    std::vector<unsigned char> buf = std::vector<unsigned char>(65536);
};

// Sends from the bound socket, so the peer sees the port it sends its commands to.
void Simulator::send_udp(const std::string& d, const platform::Endpoint& to) {
    if (!opt_.record.empty()) recorder_.write(d.data(), d.size());
    platform::send_to(listen_.get(), d.data(), d.size(), to);
}

void Simulator::run_udp() {
    UdpPeer peer;
    // Without a destination option this is false, and the first command's sender is used.
    peer.fixed_dest = parse_loopback_endpoint(opt_.dest, peer.dest);
    const auto period = scan_period();
    // UDP has no connection to wait for, so the stream may begin before a peer is known; its scans
    // are then made but not sent.
    if (opt_.autostart && !opt_.faults.silent) set_streaming(true);
    while (!stop_) {
        const Pace p = pace(period);
        const auto r = platform::wait_readable(listen_.get(), p.wait_ms);
        if (stop_) break;
        if (r == platform::WaitResult::ready) {
            answer_datagram(peer);
            continue;
        }
        if (!p.live || (!opt_.fast && Clock::now() < p.due)) continue;
        if (replaying()) {
            send_replay_datagram(peer);
            continue;
        }
        send_scan_datagrams(peer, p.due, period);
    }
}

void Simulator::answer_datagram(UdpPeer& peer) {
    platform::Endpoint from;
    const long n = platform::recv_from(listen_.get(), peer.buf.data(), peer.buf.size(), &from);
    // A failed or empty receive is dropped and the loop goes on, unlike TCP, where it ends the
    // connection.
    if (n <= 0) return;
    uint8_t type = 0;
    std::string_view body;
    if (!wire::decode_msg(peer.buf.data(), static_cast<size_t>(n), type, body) ||
        type != wire::MSG_COMMAND) {
        return;
    }
    // Done before the command is handled, so a stream it enables already has a destination.
    // Replies go to the sender even when the destination is fixed.
    if (!peer.fixed_dest && is_loopback(from.ip)) peer.dest = from;
    std::vector<std::string> replies;
    handle(reinterpret_cast<const unsigned char*>(body.data()), body.size(), replies);
    for (const auto& m : replies) {
        const std::string d = wire::msg_command(m);
        send_udp(d, from);
    }
}

void Simulator::send_replay_datagram(const UdpPeer& peer) {
    if (peer.dest.port != 0) {
        const std::string& d = replay_[replay_next_].bytes;
        send_udp(d, peer.dest);
        ++scans_sent_;
    }
    // Moves on even with no peer, so the recording keeps its timing and a late peer misses the
    // earlier items.
    if (++replay_next_ == replay_.size()) event("replay finished");
}

void Simulator::send_scan_datagrams(UdpPeer& peer, Clock::time_point due, Clock::duration period) {
    wire::ScanPacket pkt;
    const bool produced = next_scan(pkt, peer.sent + 1);
    catch_up(due, period);
    if (produced && peer.dest.port != 0) {
        // Rounded to whole hertz: 12.5 is sent as 13.
        const auto freq = static_cast<uint32_t>(std::lround(opt_.hz));
        // One scan may take several datagrams. They share the packet id cut to 16 bits, so id
        // 65537 goes out as 1.
        for (const auto& d :
             wire::msg_scan(pkt, static_cast<uint16_t>(pkt.packet_id), opt_.udp_points, freq)) {
            send_udp(d, peer.dest);
        }
        ++scans_sent_;
        ++peer.sent;
        if (ptp_report_due(pkt.ptp)) {
            send_udp(wire::msg_ptp(ptp_now_ns() - LAST_SYNC_AGO_NS, 150), peer.dest);
        }
    }
    // Counts turns without a peer or with a lost scan as well, so max_scans can be reached with
    // fewer scans sent.
    ++total_streamed_;
    if (opt_.max_scans && total_streamed_ >= opt_.max_scans) set_streaming(false);
}

}  // namespace nerio2sim
