// nerio2_sim: the simulated lidar as a command-line program.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "build_info.h"
#include "nerio2_sim/scene.h"
#include "nerio2_sim/simulator.h"
#include "platform/console.h"
#include "platform/signals.h"

namespace {

const char* HELP = R"(Usage: nerio2_sim [options]

A simulated Nerio2 lidar on the loopback interface: frame protocol over TCP (default) or
message protocol over UDP, scanning a moving scene with known ground truth.

Network
  --bind IP               address to listen on, loopback only (default 127.0.0.1)
  --port N                TCP or UDP port (default 2368; 0 picks a free port)
  --udp                   speak the message protocol over UDP
  --dest IP:PORT          UDP: where scans go (default: the sender of the last command)
  --udp-points N          UDP: points per datagram at most (default 300)

Scene and scanning
  --scene NAME|FILE       preset name or JSON scene file (default partial-stack)
  --list-scenes           print the preset names with a description and exit
  --print-truth           print the scene's ground truth as key=value lines and exit
  --hz F                  scans per second (default 50)
  --fast                  send scans as fast as the peer reads (scene time still k/hz)
  --data-type 0|1|2       0 intensity+distance, 1 two echoes per step, 2 distance only
  --start-angle A         first beam, hundredths of a degree (default 9000)
  --end-angle A           end of the scan, hundredths of a degree (default 27000)
  --resolution R          angle step, hundredths of a degree: 1 2 4 8 16 32 (default 8)
  --speed MM_S            replace the scene's motion by this constant speed
  --clock-offset-ms T     add T ms to the scene clock (negative: the scene comes later)
  --loop-ms T             repeat the scene every T ms of scene time
  --autostart             stream without waiting for CMD_ENABLE_DATA
  --max-scans N           stop streaming after N scans
  --seed N                random seed for effects and faults (default 1)

Device
  --unlock-key HEX        key of the unlock write (default 0x4E455232)
  --answer-writes         also answer writes with EB 90 A0 code value
  --ptp                   64-bit PTP time stamps (nanoseconds) and PTP deviation reports
  --ptp-report-ms T       period of the PTP deviation reports (default 1000)
  --log-commands          print one line per command received

Measurement effects (all off by default)
  --noise-mm S            Gaussian range noise with standard deviation S mm
  --loss-prob P           probability that a burst of lost scans starts at a scan
  --loss-burst N          scans lost per burst (default 1)
  --smear-prob P          probability of a mixed-pixel point at a depth edge
  --near-prob P           probability per beam of a weak near return (for the front filter)
  --reflective-strip X0:X1  surfaces with X0 <= x <= X1 return near-saturated intensity

Faults on demand
  --close-after N         close the connection after N scans
  --stall-after N         after N scans of a connection stop sending ...
  --stall-ms T            ... for T ms (the scans of the pause are never sent)
  --pieces N              send every frame in random pieces of 1..N bytes
  --garbage N             put N random bytes before point-cloud frames ...
  --garbage-every K       ... every K-th one (default 1)
  --bad-end-every K       every K-th point-cloud frame has a wrong end mark
  --huge-len-every K      every K-th point-cloud frame claims data_len 0xFFFFFFF0
  --bad-angles-every K    every K-th packet has start_angle >= end_angle
  --cut-head-every K      every K-th point-cloud frame is cut off inside its header ...
  --cut-head-bytes N      ... after N bytes, 1..15 (default 14); the next frame follows at once
  --ptp-only-after N      after N scans of a connection send PTP reports only, no scans
  --refuse                bind the port but do not listen: connections are refused
  --silent                accept connections and read, but never answer nor stream

Replay
  --replay FILE           play a recording (.n2rec) back instead of the scene: each stream
                          start sends the recorded lidar output from its beginning at the
                          recorded pace; commands are answered from the register file. The
                          protocol (TCP or UDP) comes from the recording. With --fast, as fast
                          as the peer reads.
  --record FILE           write everything sent to the client (frames or datagrams, command
                          answers included) as a recording (.n2rec) that --replay plays back

  --version               print the version and exit
  --help                  this text

Prints "nerio2_sim listening on IP:PORT" (with " udp" appended for UDP) once it is ready, and
exits cleanly on SIGINT or SIGTERM.
)";

bool to_num(const std::string& s, double& out) {
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0';
}

bool to_uint(const std::string& s, uint64_t& out, int base = 10) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, base);
    return end && *end == '\0';
}

int usage_error(const std::string& m) {
    std::fprintf(stderr, "nerio2_sim: %s (see --help)\n", m.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    nerio2sim::Options o;
    o.port = 2368;
    std::string scene_name = nerio2sim::default_preset();
    bool print_truth = false, list = false, log_commands = false;
    double speed = 0, clock_offset = 0, loop = 0;
    bool have_offset = false, have_loop = false;
    nerio2sim::Effects fx;
    bool have_fx = false;

    const std::vector<std::string> args = platform::utf8_args(argc, argv);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        std::string v;
        double d = 0;
        uint64_t u = 0;
        auto num = [&]() { return value(v) && to_num(v, d); };
        auto uns = [&]() { return value(v) && to_uint(v, u); };
        auto prob = [&]() { return num() && d >= 0 && d <= 1; };
        if (a == "--help" || a == "-h") {
            std::fputs(HELP, stdout);
            return 0;
        } else if (a == "--version") {
            std::fputs(nerio2_version_text("nerio2_sim").c_str(), stdout);
            return 0;
        } else if (a == "--bind") {
            if (!value(o.bind_ip)) return usage_error("--bind needs an address");
        } else if (a == "--port") {
            if (!uns() || u > 65535) return usage_error("--port needs 0..65535");
            o.port = static_cast<uint16_t>(u);
        } else if (a == "--udp") {
            o.udp = true;
        } else if (a == "--dest") {
            if (!value(o.dest)) return usage_error("--dest needs IP:PORT");
        } else if (a == "--udp-points") {
            if (!uns() || u == 0 || u > 10000) return usage_error("--udp-points needs 1..10000");
            o.udp_points = u;
        } else if (a == "--scene") {
            if (!value(scene_name)) return usage_error("--scene needs a name or a file");
        } else if (a == "--list-scenes") {
            list = true;
        } else if (a == "--print-truth") {
            print_truth = true;
        } else if (a == "--hz") {
            if (!num() || d <= 0 || d > 1000) return usage_error("--hz needs a rate in (0, 1000]");
            o.hz = d;
        } else if (a == "--fast") {
            o.fast = true;
        } else if (a == "--data-type") {
            if (!uns() || u > 2) return usage_error("--data-type needs 0, 1 or 2");
            o.data_type = static_cast<uint16_t>(u);
        } else if (a == "--start-angle" || a == "--end-angle" || a == "--resolution") {
            if (!uns() || u > 36000) return usage_error(a + " needs 0..36000");
            auto& g = o.geometry;
            (a == "--start-angle" ? g.start_angle
             : a == "--end-angle" ? g.end_angle
                                  : g.resolution) = static_cast<uint16_t>(u);
        } else if (a == "--speed") {
            if (!num() || d <= 0) return usage_error("--speed needs mm/s above 0");
            speed = d;
        } else if (a == "--clock-offset-ms") {
            if (!num()) return usage_error("--clock-offset-ms needs a number");
            clock_offset = d;
            have_offset = true;
        } else if (a == "--loop-ms") {
            if (!num() || d < 0) return usage_error("--loop-ms needs a number >= 0");
            loop = d;
            have_loop = true;
        } else if (a == "--autostart") {
            o.autostart = true;
        } else if (a == "--max-scans") {
            if (!uns()) return usage_error("--max-scans needs a count");
            o.max_scans = u;
        } else if (a == "--seed") {
            if (!uns()) return usage_error("--seed needs a number");
            o.seed = u;
        } else if (a == "--unlock-key") {
            if (!value(v) || !to_uint(v, u, 0) || u > 0xFFFFFFFFull) {
                return usage_error("--unlock-key needs a 32-bit value");
            }
            o.unlock_key = static_cast<uint32_t>(u);
        } else if (a == "--answer-writes") {
            o.answer_writes = true;
        } else if (a == "--ptp") {
            o.ptp = true;
        } else if (a == "--ptp-report-ms") {
            if (!uns() || u > 3600000) return usage_error("--ptp-report-ms needs a period");
            o.ptp_report_ms = static_cast<uint32_t>(u);
        } else if (a == "--log-commands") {
            log_commands = true;
        } else if (a == "--noise-mm") {
            if (!num() || d < 0) return usage_error("--noise-mm needs a number >= 0");
            fx.noise_mm = d;
            have_fx = true;
        } else if (a == "--loss-prob") {
            if (!prob()) return usage_error("--loss-prob needs 0..1");
            fx.loss_prob = d;
            have_fx = true;
        } else if (a == "--loss-burst") {
            if (!uns() || u < 1 || u > 100000) return usage_error("--loss-burst needs a count");
            fx.loss_burst = static_cast<int>(u);
            have_fx = true;
        } else if (a == "--smear-prob") {
            if (!prob()) return usage_error("--smear-prob needs 0..1");
            fx.smear_prob = d;
            have_fx = true;
        } else if (a == "--near-prob") {
            if (!prob()) return usage_error("--near-prob needs 0..1");
            fx.near_prob = d;
            have_fx = true;
        } else if (a == "--reflective-strip") {
            double x0 = 0, x1 = 0;
            const auto colon = value(v) ? v.find(':') : std::string::npos;
            if (colon == std::string::npos || !to_num(v.substr(0, colon), x0) ||
                !to_num(v.substr(colon + 1), x1) || !(x0 < x1)) {
                return usage_error("--reflective-strip needs X0:X1 with X0 < X1");
            }
            fx.reflective = true;
            fx.strip_x0 = x0;
            fx.strip_x1 = x1;
            have_fx = true;
        } else if (a == "--close-after") {
            if (!uns()) return usage_error("--close-after needs a count");
            o.faults.close_after_scans = u;
        } else if (a == "--stall-after") {
            if (!uns()) return usage_error("--stall-after needs a count");
            o.faults.stall_after_scans = u;
        } else if (a == "--stall-ms") {
            if (!uns() || u > 3600000) return usage_error("--stall-ms needs a duration");
            o.faults.stall_ms = static_cast<uint32_t>(u);
        } else if (a == "--pieces") {
            if (!uns() || u == 0) return usage_error("--pieces needs a size >= 1");
            o.faults.max_piece = u;
        } else if (a == "--garbage") {
            if (!uns() || u > 65536) return usage_error("--garbage needs a byte count");
            o.faults.garbage_bytes = u;
        } else if (a == "--garbage-every" || a == "--bad-end-every" || a == "--huge-len-every" ||
                   a == "--bad-angles-every" || a == "--cut-head-every") {
            if (!uns() || u == 0 || u > 0xFFFFFFFFull) return usage_error(a + " needs K >= 1");
            auto& f = o.faults;
            (a == "--garbage-every"    ? f.garbage_every
             : a == "--bad-end-every"  ? f.bad_end_every
             : a == "--huge-len-every" ? f.huge_len_every
             : a == "--cut-head-every" ? f.cut_head_every
                                       : f.bad_angles_every) = static_cast<uint32_t>(u);
        } else if (a == "--cut-head-bytes") {
            if (!uns() || u == 0 || u > 15) return usage_error("--cut-head-bytes needs 1..15");
            o.faults.cut_head_bytes = u;
        } else if (a == "--ptp-only-after") {
            if (!uns() || u == 0) return usage_error("--ptp-only-after needs a count >= 1");
            o.faults.ptp_only_after_scans = u;
        } else if (a == "--refuse") {
            o.faults.refuse = true;
        } else if (a == "--silent") {
            o.faults.silent = true;
        } else if (a == "--replay") {
            if (!value(o.replay) || o.replay.empty()) return usage_error("--replay needs a file");
        } else if (a == "--record") {
            if (!value(o.record) || o.record.empty()) return usage_error("--record needs a file");
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (o.faults.stall_after_scans > 0 && o.faults.stall_ms == 0) {
        return usage_error("--stall-after needs --stall-ms");
    }

    if (list) {
        for (const auto& n : nerio2sim::preset_names()) {
            std::printf("%-14s %s\n", n.c_str(), nerio2sim::preset(n)->description.c_str());
        }
        return 0;
    }
    std::string err;
    if (!nerio2sim::resolve_scene(scene_name, o.scene, err)) {
        std::fprintf(stderr, "nerio2_sim: %s\n", err.c_str());
        return 2;
    }
    if (speed > 0) {
        o.scene.motion.profile.clear();
        o.scene.motion.speed_mm_s = speed;
    }
    if (have_offset) o.scene.clock_offset_ms = clock_offset;
    if (have_loop) o.scene.loop_ms = loop;
    if (have_fx) {
        // Command-line effects replace the scene file's wholesale, so a run states them all.
        o.scene.effects = fx;
    }
    if (print_truth) {
        std::fputs(nerio2sim::truth_text(o.scene).c_str(), stdout);
        return 0;
    }
    if (!o.geometry.valid()) return usage_error("the angle range or resolution is invalid");
    if (!o.replay.empty()) {
        nerio2sim::Recording rec;
        if (!nerio2sim::read_recording(o.replay, rec, &err)) {
            std::fprintf(stderr, "nerio2_sim: %s: %s\n", o.replay.c_str(), err.c_str());
            return 1;
        }
        o.udp = rec.udp;
        if (rec.truncated) {
            std::fprintf(stderr, "nerio2_sim: %s: the last chunk is cut off and is left out\n",
                         o.replay.c_str());
        }
    }

    if (log_commands) {
        o.on_command = [](const std::string& line) {
            std::printf("cmd %s\n", line.c_str());
            std::fflush(stdout);
        };
    }
    o.on_event = [](const std::string& line) {
        std::fprintf(stderr, "nerio2_sim: %s\n", line.c_str());
    };

    std::mutex m;
    std::condition_variable cv;
    bool stop_requested = false;
    platform::on_stop_request([&] {
        std::lock_guard<std::mutex> lk(m);
        stop_requested = true;
        cv.notify_all();
    });

    nerio2sim::Simulator sim(o);
    if (!sim.start(&err)) {
        std::fprintf(stderr, "nerio2_sim: %s\n", err.c_str());
        return 1;
    }
    std::printf("nerio2_sim listening on %s:%u%s\n", o.bind_ip.c_str(), sim.port(),
                o.udp ? " udp" : "");
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return stop_requested; });
    }
    sim.stop();
    std::fprintf(stderr, "nerio2_sim: stopped after %llu scans\n",
                 static_cast<unsigned long long>(sim.scans_sent()));
    return 0;
}
