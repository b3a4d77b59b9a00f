// nerio2_sim: the simulated lidar as a command-line program.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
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
  --duplicate-every K     every K-th point-cloud frame is sent twice in a row (TCP)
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

// Accepts the text only when strtod consumes all of it, so "2e2" gives 200 and "12x" fails. The
// empty string needs its own test, because strtod stops at the terminator there too. `out` is
// written even on failure, so callers look at it only after a true result.
bool to_num(const std::string& s, double& out) {
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0';
}

// Whole-string conversion like to_num, for counts and keys. With base 0 the prefix picks the base.
// A number too large for 64 bits comes back as the largest value, so a caller that checks an upper
// bound rejects it as well.
bool to_uint(const std::string& s, uint64_t& out, int base = 10) {
    // strtoull would accept "-1" and wrap it to a huge count, so a leading minus is refused first.
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, base);
    return end && *end == '\0';
}

// Prints the message and returns the exit code 2, so that callers can return the result directly.
// A failure to read a recording or to start the simulator ends with 1 instead.
int usage_error(const std::string& m) {
    std::fprintf(stderr, "nerio2_sim: %s (see --help)\n", m.c_str());
    return 2;
}

// Everything the command line sets. The scene overrides wait until the scene is known.
struct Cli {
    nerio2sim::Options o;
    std::string scene_name = nerio2sim::default_preset();
    bool print_truth = false, list = false, log_commands = false;
    // A speed of 0 stands for "not given", which works because --speed accepts only values above
    // 0. Zero is a real value for the other two, so they need the flags below: --loop-ms 0, for
    // example, turns off the loop of a scene file.
    double speed = 0, clock_offset = 0, loop = 0;
    bool have_offset = false, have_loop = false;
    // Starts from the defaults of Effects, not from the scene's values, since the scene is not
    // loaded yet while options are read.
    nerio2sim::Effects fx;
    bool have_fx = false;

    Cli() { o.port = 2368; }
};

// One option on the command line and the value words it takes after it.
struct OptionArg {
    // `at` is the index of the loop in parse_args, held by reference: taking a value word moves
    // that loop forward as well. `a` is bound to the option word itself, so it still names the
    // option after the index has moved on.
    OptionArg(const std::vector<std::string>& all, size_t& at) : args(all), i(at), a(all[at]) {}

    const std::vector<std::string>& args;
    size_t& i;
    const std::string& a;
    // Scratch space for the readers below. Each holds something useful only after the reader that
    // fills it has returned true.
    std::string v;
    double d = 0;
    uint64_t u = 0;

    // Takes the next word whatever it looks like, which is what lets a negative number through, as
    // in --clock-offset-ms -500. On the last word of the line it fails and leaves the index alone.
    bool value(std::string& out) {
        if (i + 1 >= args.size()) return false;
        out = args[++i];
        return true;
    }
    // The conversion runs only if there was a word to convert. When the conversion fails the index
    // has already moved past the word, which does no harm because the option groups then end the
    // program.
    bool num() { return value(v) && to_num(v, d); }
    bool uns() { return value(v) && to_uint(v, u); }
    bool prob() { return num() && d >= 0 && d <= 1; }
};

// What a group of options made of one option: not one of its own, taken, or the end of the
// program with an exit code.
struct Step {
    // `code` has a meaning only with `end`; the two constants below set it to 0.
    enum class Kind { other, taken, end } kind;
    int code;
};
// OTHER makes parse_args ask the next group, TAKEN makes it go on to the next word.
constexpr Step OTHER{Step::Kind::other, 0};
constexpr Step TAKEN{Step::Kind::taken, 0};

Step end_with(int code) {
    return Step{Step::Kind::end, code};
}

// Reports the mistake and gives the step that ends the program with code 2, so each option can
// check and refuse in one line.
Step bad(const std::string& m) {
    return end_with(usage_error(m));
}

// Acts at once, so the position on the command line counts: "--help --port x" prints the help and
// ends with 0, while "--port x --help" stops at the bad port. The unused Cli parameter is there to
// fit OptionGroup.
Step info_option(OptionArg& x, Cli&) {
    if (x.a == "--help" || x.a == "-h") {
        std::fputs(HELP, stdout);
        return end_with(0);
    }
    if (x.a == "--version") {
        std::fputs(nerio2_version_text("nerio2_sim").c_str(), stdout);
        return end_with(0);
    }
    return OTHER;
}

// Writes straight into the simulator options. Here and in the groups below, a failed check returns
// before the numeric field is assigned.
Step network_option(OptionArg& x, Cli& cli) {
    nerio2sim::Options& o = cli.o;
    const std::string& a = x.a;
    if (a == "--bind") {
        if (!x.value(o.bind_ip)) return bad("--bind needs an address");
    } else if (a == "--port") {
        // The range is checked before the narrowing cast: 65536 would otherwise turn into 0, which
        // asks for a free port.
        if (!x.uns() || x.u > 65535) return bad("--port needs 0..65535");
        o.port = static_cast<uint16_t>(x.u);
    } else if (a == "--udp") {
        o.udp = true;
    } else if (a == "--dest") {
        if (!x.value(o.dest)) return bad("--dest needs IP:PORT");
    } else if (a == "--udp-points") {
        if (!x.uns() || x.u == 0 || x.u > 10000) return bad("--udp-points needs 1..10000");
        o.udp_points = x.u;
    } else {
        return OTHER;
    }
    return TAKEN;
}

// Only notes what was asked for. --list-scenes and --print-truth are carried out by main after the
// whole line is read, so "--print-truth --scene ramp" prints the truth of the ramp.
Step scene_option(OptionArg& x, Cli& cli) {
    const std::string& a = x.a;
    if (a == "--scene") {
        if (!x.value(cli.scene_name)) return bad("--scene needs a name or a file");
    } else if (a == "--list-scenes") {
        cli.list = true;
    } else if (a == "--print-truth") {
        cli.print_truth = true;
    } else if (a == "--speed") {
        if (!x.num() || x.d <= 0) return bad("--speed needs mm/s above 0");
        cli.speed = x.d;
    } else if (a == "--clock-offset-ms") {
        if (!x.num()) return bad("--clock-offset-ms needs a number");
        cli.clock_offset = x.d;
        cli.have_offset = true;
    } else if (a == "--loop-ms") {
        // Zero is allowed and means no repetition, because Scene::scene_time wraps the time only
        // for a loop above 0.
        if (!x.num() || x.d < 0) return bad("--loop-ms needs a number >= 0");
        cli.loop = x.d;
        cli.have_loop = true;
    } else {
        return OTHER;
    }
    return TAKEN;
}

Step scanning_option(OptionArg& x, Cli& cli) {
    nerio2sim::Options& o = cli.o;
    const std::string& a = x.a;
    if (a == "--hz") {
        if (!x.num() || x.d <= 0 || x.d > 1000) return bad("--hz needs a rate in (0, 1000]");
        o.hz = x.d;
    } else if (a == "--fast") {
        o.fast = true;
    } else if (a == "--data-type") {
        if (!x.uns() || x.u > 2) return bad("--data-type needs 0, 1 or 2");
        o.data_type = static_cast<uint16_t>(x.u);
    } else if (a == "--start-angle" || a == "--end-angle" || a == "--resolution") {
        // Each value is checked alone here. Whether start, end and resolution fit together can be
        // told only once all options are read, as they come in any order, so main calls
        // geometry.valid() later. A start of 30000 passes here and fails there against the default
        // end of 27000.
        if (!x.uns() || x.u > 36000) return bad(a + " needs 0..36000");
        // The nested conditional below yields a reference to one of the three fields, and the
        // value is assigned to that one.
        auto& g = o.geometry;
        (a == "--start-angle" ? g.start_angle
         : a == "--end-angle" ? g.end_angle
                              : g.resolution) = static_cast<uint16_t>(x.u);
    } else if (a == "--autostart") {
        o.autostart = true;
    } else if (a == "--max-scans") {
        if (!x.uns()) return bad("--max-scans needs a count");
        o.max_scans = x.u;
    } else if (a == "--seed") {
        if (!x.uns()) return bad("--seed needs a number");
        o.seed = x.u;
    } else {
        return OTHER;
    }
    return TAKEN;
}

Step device_option(OptionArg& x, Cli& cli) {
    nerio2sim::Options& o = cli.o;
    const std::string& a = x.a;
    if (a == "--unlock-key") {
        // Base 0 lets the prefix decide how the key is read: 0x10 is sixteen, 10 is ten and 010 is
        // eight. The upper bound keeps the cast to 32 bits from dropping digits.
        if (!x.value(x.v) || !to_uint(x.v, x.u, 0) || x.u > 0xFFFFFFFFull) {
            return bad("--unlock-key needs a 32-bit value");
        }
        o.unlock_key = static_cast<uint32_t>(x.u);
    } else if (a == "--answer-writes") {
        o.answer_writes = true;
    } else if (a == "--ptp") {
        o.ptp = true;
    } else if (a == "--ptp-report-ms") {
        if (!x.uns() || x.u > 3600000) return bad("--ptp-report-ms needs a period");
        o.ptp_report_ms = static_cast<uint32_t>(x.u);
    } else if (a == "--log-commands") {
        cli.log_commands = true;
    } else {
        return OTHER;
    }
    return TAKEN;
}

// Ties an option name to the member of Effects it sets, so that one range check serves the whole
// table. Another probability needs a row here and a line in HELP.
struct ProbabilityOption {
    const char* name;
    double nerio2sim::Effects::*field;
};
const ProbabilityOption PROBABILITY_OPTIONS[] = {
    {"--loss-prob", &nerio2sim::Effects::loss_prob},
    {"--smear-prob", &nerio2sim::Effects::smear_prob},
    {"--near-prob", &nerio2sim::Effects::near_prob},
};

// Changes `fx` only when it returns TAKEN. It knows nothing of Cli, which leaves the marking of
// used effects to effect_option alone.
Step effect_option_values(OptionArg& x, nerio2sim::Effects& fx) {
    const std::string& a = x.a;
    for (const auto& p : PROBABILITY_OPTIONS) {
        if (a != p.name) continue;
        if (!x.prob()) return bad(a + " needs 0..1");
        fx.*p.field = x.d;
        return TAKEN;
    }
    if (a == "--noise-mm") {
        if (!x.num() || x.d < 0) return bad("--noise-mm needs a number >= 0");
        fx.noise_mm = x.d;
    } else if (a == "--loss-burst") {
        if (!x.uns() || x.u < 1 || x.u > 100000) return bad("--loss-burst needs a count");
        fx.loss_burst = static_cast<int>(x.u);
    } else if (a == "--reflective-strip") {
        double x0 = 0, x1 = 0;
        // A missing value word is folded into the "no colon" case, so both end in the same
        // message.
        const auto colon = x.value(x.v) ? x.v.find(':') : std::string::npos;
        // "-100:50" is split at the first colon into -100 and 50. The comparison is written
        // negated so that a NaN on either side is refused along with an empty or reversed range.
        if (colon == std::string::npos || !to_num(x.v.substr(0, colon), x0) ||
            !to_num(x.v.substr(colon + 1), x1) || !(x0 < x1)) {
            return bad("--reflective-strip needs X0:X1 with X0 < X1");
        }
        fx.reflective = true;
        fx.strip_x0 = x0;
        fx.strip_x1 = x1;
    } else {
        return OTHER;
    }
    return TAKEN;
}

Step effect_option(OptionArg& x, Cli& cli) {
    const Step step = effect_option_values(x, cli.fx);
    // One effect option is enough to make settle_scene use cli.fx, so the flag must stay unset for
    // options of other groups; otherwise the effects of a scene file would be lost on any run.
    if (step.kind == Step::Kind::taken) cli.have_fx = true;
    return step;
}

Step fault_option(OptionArg& x, Cli& cli) {
    nerio2sim::Faults& f = cli.o.faults;
    const std::string& a = x.a;
    if (a == "--close-after") {
        if (!x.uns()) return bad("--close-after needs a count");
        f.close_after_scans = x.u;
    } else if (a == "--stall-after") {
        if (!x.uns()) return bad("--stall-after needs a count");
        f.stall_after_scans = x.u;
    } else if (a == "--stall-ms") {
        if (!x.uns() || x.u > 3600000) return bad("--stall-ms needs a duration");
        f.stall_ms = static_cast<uint32_t>(x.u);
    } else if (a == "--pieces") {
        if (!x.uns() || x.u == 0) return bad("--pieces needs a size >= 1");
        f.max_piece = x.u;
    } else if (a == "--garbage") {
        if (!x.uns() || x.u > 65536) return bad("--garbage needs a byte count");
        f.garbage_bytes = x.u;
    } else if (a == "--garbage-every" || a == "--bad-end-every" || a == "--huge-len-every" ||
               a == "--bad-angles-every" || a == "--cut-head-every" || a == "--duplicate-every") {
        // Zero is refused, and so are values beyond 32 bits, since 4294967296 would become 0 in
        // the cast. All six options share this check, so the message is built from the option's
        // own name.
        if (!x.uns() || x.u == 0 || x.u > 0xFFFFFFFFull) return bad(a + " needs K >= 1");
        (a == "--garbage-every"     ? f.garbage_every
         : a == "--bad-end-every"   ? f.bad_end_every
         : a == "--huge-len-every"  ? f.huge_len_every
         : a == "--cut-head-every"  ? f.cut_head_every
         : a == "--duplicate-every" ? f.duplicate_every
                                    : f.bad_angles_every) = static_cast<uint32_t>(x.u);
    } else if (a == "--cut-head-bytes") {
        if (!x.uns() || x.u == 0 || x.u > 15) return bad("--cut-head-bytes needs 1..15");
        f.cut_head_bytes = x.u;
    } else if (a == "--ptp-only-after") {
        if (!x.uns() || x.u == 0) return bad("--ptp-only-after needs a count >= 1");
        f.ptp_only_after_scans = x.u;
    } else if (a == "--refuse") {
        f.refuse = true;
    } else if (a == "--silent") {
        f.silent = true;
    } else {
        return OTHER;
    }
    return TAKEN;
}

Step replay_option(OptionArg& x, Cli& cli) {
    nerio2sim::Options& o = cli.o;
    if (x.a == "--replay") {
        // An empty name has to be refused here because take_replay_protocol reads an empty
        // `replay` as "no recording given" and would silently run the scene.
        if (!x.value(o.replay) || o.replay.empty()) return bad("--replay needs a file");
    } else if (x.a == "--record") {
        if (!x.value(o.record) || o.record.empty()) return bad("--record needs a file");
    } else {
        return OTHER;
    }
    return TAKEN;
}

using OptionGroup = Step (*)(OptionArg&, Cli&);
// The groups are asked in this order until one knows the option. Their names do not overlap, so
// the order changes no result; a new group takes effect only once it is listed here.
const OptionGroup OPTION_GROUPS[] = {info_option,   network_option, scene_option, scanning_option,
                                     device_option, effect_option,  fault_option, replay_option};

// Reads the whole command line into `cli`; an exit code when the program ends here.
std::optional<int> parse_args(const std::vector<std::string>& args, Cli& cli) {
    // The index also moves inside the loop body: a group that takes a value word advances it
    // through OptionArg, and the increment then skips to the next option.
    for (size_t i = 0; i < args.size(); ++i) {
        OptionArg x(args, i);
        Step step = OTHER;
        for (const OptionGroup group : OPTION_GROUPS) {
            step = group(x, cli);
            if (step.kind != Step::Kind::other) break;
        }
        if (step.kind == Step::Kind::end) return step.code;
        // Reached for stray words as well as misspelt options, because there are no positional
        // arguments: "scene.json" without --scene ends here.
        if (step.kind == Step::Kind::other) return usage_error("unknown option " + x.a);
    }
    // This pair is checked after the loop since either option may come first. --stall-ms alone is
    // accepted.
    if (cli.o.faults.stall_after_scans > 0 && cli.o.faults.stall_ms == 0) {
        return usage_error("--stall-after needs --stall-ms");
    }
    return std::nullopt;
}

void print_scene_list() {
    for (const auto& n : nerio2sim::preset_names()) {
        // The optional is dereferenced unchecked, so each name from preset_names() must be known
        // to preset(). Names are padded to 14 characters to line up the descriptions.
        std::printf("%-14s %s\n", n.c_str(), nerio2sim::preset(n)->description.c_str());
    }
}

// Loads the named scene and lays the command-line overrides over it.
std::optional<int> settle_scene(Cli& cli) {
    nerio2sim::Options& o = cli.o;
    std::string err;
    // Must come before the overrides below: it fills the whole scene and would wipe out anything
    // set earlier.
    if (!nerio2sim::resolve_scene(cli.scene_name, o.scene, err)) {
        std::fprintf(stderr, "nerio2_sim: %s\n", err.c_str());
        return 2;
    }
    if (cli.speed > 0) {
        // A profile of two or more points takes precedence over speed_mm_s in Motion::travel_mm,
        // so it has to go for the constant speed to count.
        o.scene.motion.profile.clear();
        o.scene.motion.speed_mm_s = cli.speed;
    }
    if (cli.have_offset) o.scene.clock_offset_ms = cli.clock_offset;
    if (cli.have_loop) o.scene.loop_ms = cli.loop;
    if (cli.have_fx) {
        // Command-line effects replace the scene file's wholesale, so a run states them all.
        o.scene.effects = cli.fx;
    }
    return std::nullopt;
}

// A recording to replay decides the protocol; an exit code when it cannot be read.
std::optional<int> take_replay_protocol(nerio2sim::Options& o) {
    if (o.replay.empty()) return std::nullopt;
    nerio2sim::Recording rec;
    std::string err;
    // The recording is read in full, so a bad file is reported before any port is opened. `rec` is
    // dropped on return; only the protocol is passed on, next to the path already in `o`.
    if (!nerio2sim::read_recording(o.replay, rec, &err)) {
        std::fprintf(stderr, "nerio2_sim: %s: %s\n", o.replay.c_str(), err.c_str());
        return 1;
    }
    // Overrides the command line both ways: a TCP recording also cancels --udp.
    o.udp = rec.udp;
    if (rec.truncated) {
        std::fprintf(stderr, "nerio2_sim: %s: the last chunk is cut off and is left out\n",
                     o.replay.c_str());
    }
    return std::nullopt;
}

// Fills in the callbacks of the options, so it has to run before the Simulator is built from them.
// Commands go to stdout and events to stderr, which keeps the two apart for a program that reads
// the output. The lambdas capture nothing and so depend on no object's lifetime.
void attach_printers(nerio2sim::Options& o, bool log_commands) {
    if (log_commands) {
        o.on_command = [](const std::string& line) {
            std::printf("cmd %s\n", line.c_str());
            // stdout is usually block-buffered when it is a pipe; without the flush a reader would
            // see commands late.
            std::fflush(stdout);
        };
    }
    o.on_event = [](const std::string& line) {
        std::fprintf(stderr, "nerio2_sim: %s\n", line.c_str());
    };
}

// Runs the simulator until SIGINT or SIGTERM; the exit code.
int serve_until_stopped(const nerio2sim::Options& o) {
    std::mutex m;
    std::condition_variable cv;
    bool stop_requested = false;
    // Registered before the simulator starts, so a stop request during start-up is remembered in
    // the flag and the wait below returns at once.
    platform::on_stop_request([&] {
        // The flag is set under the mutex. Otherwise the notification could fall between the
        // waiter's check of the flag and its going to sleep, and be lost.
        std::lock_guard<std::mutex> lk(m);
        stop_requested = true;
        cv.notify_all();
    });

    nerio2sim::Simulator sim(o);
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "nerio2_sim: %s\n", err.c_str());
        return 1;
    }
    // The port is asked from the simulator, not taken from the options, because with --port 0 the
    // real number is known only after start().
    std::printf("nerio2_sim listening on %s:%u%s\n", o.bind_ip.c_str(), sim.port(),
                o.udp ? " udp" : "");
    // A script that started the program through a pipe waits for this line, so it must not stay in
    // the buffer.
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> lk(m);
        // The predicate covers spurious wake-ups and a request that came before the wait. The
        // inner block releases the lock before stop() is called.
        cv.wait(lk, [&] { return stop_requested; });
    }
    sim.stop();
    std::fprintf(stderr, "nerio2_sim: stopped after %llu scans\n",
                 static_cast<unsigned long long>(sim.scans_sent()));
    return 0;
}

}  // namespace

// The order of the steps decides what each mode needs. Listing presets needs no scene; the truth
// is printed after settle_scene so that it includes the overrides, but before the geometry and the
// recording are looked at.
int main(int argc, char** argv) {
    Cli cli;
    // The test asks whether there is an exit code, not whether it is nonzero, so the 0 from --help
    // or --version ends the program too.
    if (const auto end = parse_args(platform::utf8_args(argc, argv), cli)) return *end;
    if (cli.list) {
        print_scene_list();
        return 0;
    }
    if (const auto end = settle_scene(cli)) return *end;
    if (cli.print_truth) {
        std::fputs(nerio2sim::truth_text(cli.o.scene).c_str(), stdout);
        return 0;
    }
    if (!cli.o.geometry.valid()) return usage_error("the angle range or resolution is invalid");
    if (const auto end = take_replay_protocol(cli.o)) return *end;
    attach_printers(cli.o, cli.log_commands);
    return serve_until_stopped(cli.o);
}
