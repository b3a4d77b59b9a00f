// The simulated lidar as a network peer, in-process: one server thread speaking the frame
// protocol over TCP (one client at a time, like the device) or the message protocol over UDP.
//
//   nerio2sim::Options o;            // port 0: ephemeral loopback port
//   nerio2sim::Simulator sim(o);
//   if (!sim.start()) ...;           // listening once it returns true
//   ... connect to 127.0.0.1:sim.port(), send commands, enable the data stream ...
//   sim.commands();                  // command messages received, in order
//   sim.scans_sent();                // point-cloud packets (replay: frames, datagrams) sent
//   sim.stop();                      // returns within about 100 ms (also done by the destructor)
//
// Streaming starts when CMD_ENABLE_DATA is written with a non-zero value (after the unlock
// write) and scan k of the stream shows the scene at stream time k / hz seconds, whether the
// scans go out in real time or, with `fast`, as fast as the peer reads. Real time is scheduled
// by absolute deadlines, so the rate does not drift.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nerio2_sim/device.h"
#include "nerio2_sim/recording.h"
#include "nerio2_sim/scene.h"
#include "nerio2_sim/wire.h"
#include "platform/net.h"

namespace nerio2sim {

// Faults on demand; all off by default. "Every K" counts the point-cloud packets of the
// current connection from 1, so K = 1 means every packet.
struct Faults {
    uint64_t close_after_scans = 0;     // close the connection after this many scans
    uint64_t stall_after_scans = 0;     // after this many scans of a connection, send nothing ...
    uint32_t stall_ms = 0;              // ... for this long (once per connection)
    size_t max_piece = 0;               // send every frame in random pieces of 1..max_piece bytes
    size_t garbage_bytes = 0;           // random bytes put before a point-cloud frame ...
    uint32_t garbage_every = 1;         // ... every K-th one
    uint32_t bad_end_every = 0;         // frame with a wrong end mark
    uint32_t huge_len_every = 0;        // frame claiming data_len 0xFFFFFFF0
    uint32_t bad_angles_every = 0;      // packet with start_angle >= end_angle
    uint32_t duplicate_every = 0;       // frame sent twice in a row (TCP)
    uint32_t cut_head_every = 0;        // frame cut off inside its header, the next frame follows
    size_t cut_head_bytes = 14;         // ... after this many bytes (14: a plausible length field)
    uint64_t ptp_only_after_scans = 0;  // after this many scans of a connection, PTP reports only
    bool refuse = false;                // TCP: the port is bound but not listening
    bool silent = false;                // accept and read, never answer nor stream
};

struct Options {
    std::string bind_ip = "127.0.0.1";  // loopback addresses only
    uint16_t port = 0;                  // 0: ephemeral
    bool udp = false;                   // message protocol over UDP instead of frames over TCP
    std::string dest;                   // UDP: "ip:port" for the scans; empty: last command sender
    size_t udp_points = 300;            // UDP: points per datagram at most
    Scene scene = *preset(default_preset());
    ScanGeometry geometry;  // 9000..27000 step 8: 2250 points
    double hz = 50;
    bool fast = false;
    uint16_t data_type = 0;  // 0 intensity+distance, 1 two echoes, 2 distance only
    uint64_t seed = 1;
    uint32_t unlock_key = DEFAULT_UNLOCK_KEY;
    bool answer_writes = false;  // also answer writes with EB 90 A0 code value
    bool ptp = false;            // 64-bit PTP stamps (nanoseconds) and deviation reports
    uint32_t ptp_report_ms = 1000;
    bool autostart = false;  // stream without waiting for CMD_ENABLE_DATA
    uint64_t max_scans = 0;  // stop streaming after this many scans, lost ones included (0: never)
    uint16_t process_delay = 100;
    // A recording (docs/recording.md) to play back instead of the scene: every stream start
    // replays its lidar output from the beginning at the recorded pace (with `fast`, as fast as
    // the peer reads). Its protocol must match `udp`.
    std::string replay;
    // A recording file to write of everything sent to the client (docs/recording.md), so that a
    // simulated session can be replayed; empty: none.
    std::string record;
    Faults faults;
    std::function<void(const std::string&)> on_command;  // one line per command received
    std::function<void(const std::string&)> on_event;    // connections, stream start and stop
};

class Simulator {
  public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds (and listens) and starts the server thread; false with a reason in *err.
    bool start(std::string* err = nullptr);
    void stop();
    uint16_t port() const { return port_; }

    std::vector<CommandRecord> commands() const;
    uint64_t scans_sent() const { return scans_sent_.load(); }
    // Scans of the stream never sent: lost by the scene's effects or in a stall.
    uint64_t scans_lost() const { return scans_lost_.load(); }
    uint64_t connections() const { return connections_.load(); }
    bool streaming() const { return streaming_.load(); }
    uint32_t register_value(uint8_t code) const;
    ScanGeometry geometry() const;

  private:
    void run_tcp();
    void run_udp();
    // One TCP connection until it ends or the simulator stops.
    void serve(platform::Socket& client);
    struct Link;
    // Reads what the client sent and answers its commands; false when the connection ends.
    bool answer_commands(Link& link);
    // Sends what the stream owes now: a replay item, a fault's pause or report, or a scan;
    // false when the connection ends.
    bool stream_turn(Link& link, std::chrono::steady_clock::time_point due,
                     std::chrono::steady_clock::duration period);
    bool send_replay_item(Link& link);
    bool stall(Link& link);
    bool send_scan(Link& link, std::chrono::steady_clock::time_point due,
                   std::chrono::steady_clock::duration period);
    // The frame of the connection's `index`-th scan, as the faults shape it.
    std::string scan_frame_bytes(const wire::ScanPacket& pkt, uint64_t index);
    // Records and sends, in random pieces when that fault is on.
    bool send_tcp(platform::socket_t s, const std::string& bytes);

    struct UdpPeer;
    // Answers one command datagram; its sender becomes the scans' destination unless fixed.
    void answer_datagram(UdpPeer& peer);
    void send_replay_datagram(const UdpPeer& peer);
    void send_scan_datagrams(UdpPeer& peer, std::chrono::steady_clock::time_point due,
                             std::chrono::steady_clock::duration period);
    // Records and sends one datagram.
    void send_udp(const std::string& d, const platform::Endpoint& to);

    // When the stream's next item is due, whether there is one, and how long to wait for a
    // command meanwhile.
    struct Pace {
        bool live = false;
        std::chrono::steady_clock::time_point due;
        int wait_ms = 0;
    };
    Pace pace(std::chrono::steady_clock::duration period) const;
    std::chrono::steady_clock::duration scan_period() const;
    void catch_up(std::chrono::steady_clock::time_point due,
                  std::chrono::steady_clock::duration period);
    // True once a report period while the stamps are PTP; starts the next period.
    bool ptp_report_due(bool ptp);
    int64_t ptp_now_ns() const;
    // Handles one command message; the responses (command messages) go to `out`.
    void handle(const unsigned char* msg, size_t n, std::vector<std::string>& out);
    void apply_write(uint8_t code, uint32_t arg, CommandRecord& rec);
    void set_streaming(bool on);
    // The next scan of the stream, encoded as a point-cloud payload; false when it is lost.
    bool next_scan(wire::ScanPacket& pkt, uint64_t index_on_conn);
    uint64_t device_ms() const;
    void event(const std::string& text);
    bool wait_due(std::chrono::steady_clock::time_point due) const;
    bool replaying() const { return !opt_.replay.empty(); }
    // When the next replay item is due; only while one is left.
    std::chrono::steady_clock::time_point replay_due() const;

    Options opt_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> streaming_{false};
    std::atomic<uint64_t> scans_sent_{0};
    std::atomic<uint64_t> scans_lost_{0};
    std::atomic<uint64_t> connections_{0};
    uint16_t port_ = 0;
    platform::Socket listen_;
    std::thread thread_;
    std::chrono::steady_clock::time_point boot_;

    mutable std::mutex mtx_;  // guards the members below and the socket handed to stop()
    std::vector<CommandRecord> commands_;
    RegisterFile regs_;
    ScanGeometry geo_;
    platform::socket_t client_ = platform::INVALID_SOCK;

    // Server thread only.
    WriteGate gate_;
    ScanEngine engine_;
    std::vector<uint16_t> dist_, inten_;
    uint32_t packet_id_ = 0;
    uint64_t stream_index_ = 0;  // scans of the current stream, lost ones included
    uint64_t stream_start_ms_ = 0;
    uint64_t total_streamed_ = 0;
    std::chrono::steady_clock::time_point stream_base_;
    std::chrono::steady_clock::time_point next_ptp_;
    std::mt19937_64 fault_rng_;
    std::vector<ReplayItem> replay_;  // set by start, read-only afterwards
    size_t replay_next_ = 0;
    RecordingWriter recorder_;  // open while opt_.record is set and start succeeded
};

// "127.0.0.1:2368" to an endpoint; false unless it is a loopback address with a port.
bool parse_loopback_endpoint(const std::string& text, platform::Endpoint& out);
bool is_loopback(uint32_t ip);

}  // namespace nerio2sim
