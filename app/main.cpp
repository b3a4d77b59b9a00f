// Program entry: start-up, the run mode chosen by the configuration, shut-down.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cleanup.h"
#include "cli.h"
#include "common.h"
#include "config.h"
#include "console.h"
#include "data_budget.h"
#include "detect.h"
#include "io_utils.h"
#include "lidar_monitor.h"
#include "lidar_utils.h"
#include "lidar_watchdog.h"
#include "mqtt_publisher.h"
#include "nerio2_driver.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/lock_file.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "recording_cloud.h"
#include "service_state.h"
#include "status_server.h"
#include "task_result.h"
#include "task_runner.h"
#include "tcp_server.h"

namespace {

// Each line goes out in one piece: the cleanup thread may print its planning line meanwhile.
void print_config_block(const AppConfig& c) {
    const std::string rule(54, '=');
    say(Text::cfg_block_title);
    say(Text::cfg_block_radar, {{"ip", c.radar.ip}, {"port", c.radar.port}});
    say(Text::cfg_block_mode, {{"mode", c.server.mode}});
    say(Text::cfg_block_port, {{"port", c.server.port}});
    say(Text::cfg_block_collect, {{"seconds", c.scan.collect_duration_s}});
    say(Text::cfg_block_z_mode, {{"type", c.scan.z_speed_type}});
    say(Text::cfg_block_speed, {{"speed", stream_text(c.scan.z_speed)}});
    say(Text::cfg_block_ranges, {{"z", stream_text(c.detect.z_range_mm)},
                                 {"y", stream_text(c.detect.y_range_mm)},
                                 {"hz", stream_text(c.radar.hz)}});
    say(Text::cfg_block_interp, {{"mode", c.count.z_interpolate_mode}});
    say(Text::cfg_block_retain, {{"days", c.log.retain_days}});
    say(rule);
    say(rule);
    say(Text::cfg_block_banner);
    say(rule);
}

// One collection and one slice check; 0 when the check ran, -1 when no session could start.
int run_exe_check(nerio2::nerio2_driver& driver, const AppConfig& c) {
    say(Text::exe_start, {{"seconds", c.scan.collect_duration_s}});
    ScanSession session;
    session.reset();
    TaskInfo info;
    info.source = "exe";
    info.function = "check";
    info.has_times = true;
    info.started_unix_ms = unix_now_ms();
    info.scan_time_s = c.scan.collect_duration_s;
    const uint64_t reopens = lidar_reopen_attempts();
    const auto t0 = std::chrono::steady_clock::now();
    if (!session.start(driver, c)) {
        say_err(Text::err_session_start);
        return -1;
    }
    if (c.scan.collect_duration_s > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(c.scan.collect_duration_s));
    }
    session.stop();
    const auto t1 = std::chrono::steady_clock::now();
    info.stopped_unix_ms = unix_now_ms();
    info.scan_duration_s = std::chrono::duration<double>(t1 - t0).count();
    info.lidar_reconnects = lidar_reopen_attempts() - reopens;
    info.has_losses = true;
    info.losses = session.losses();
    std::vector<CountPoint> points = session.snapshot();
    session.reset();
    say(Text::exe_collected, {{"points", points.size()}});

    TaskDir dir("");
    const std::string& out_dir = dir.path();
    // A recorded check is answered from its recording, so that it can be analysed again exactly.
    if (c.scan.record && session.save_recording(dir.work_path(), out_dir))
        points = task_cloud(points, dir.work_path() + "/" + RECORDING_FILE_NAME, c);
    TaskOutcome out = run_check_task(points, c, info, speed_profile_avg_velocity_mm_s(), out_dir,
                                     dir.work_path());
    out.record.info.analysis_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    out.record.info.points_collected = points.size();
    write_check_record(dir.work_path(), out);
    dir.complete();
    finished_task_folder(dir, "check", "", nullptr);
    notify_task_outcome(out_dir, out.record);
    const DetectResult& result = out.detect();

    const TaskQuality& q = out.record.quality;
    std::string done =
        result.valid ? text(Text::exe_done_valid, {{"start", stream_text(result.start_fill_pct)},
                                                   {"end", stream_text(result.end_fill_pct)},
                                                   {"dir", out_dir}})
                     : text(Text::exe_done_invalid, {{"dir", out_dir}});
    // After the line's own fields, as the replies carry it.
    if (c.server.reply_quality && q.assessed) {
        const std::vector<std::string> codes = q.codes();
        done += ", quality=" + q.level + ", flags=";
        for (size_t i = 0; i < codes.size(); ++i) done += (i ? "," : "") + codes[i];
        if (codes.empty()) done += "none";
    }
    say(done);
    if (out.record.info.losses.any()) say(losses_console_line("[exe] ", out.record.info.losses));
    const std::string quality_line = quality_console_line("[exe] ", q);
    if (!quality_line.empty()) say(quality_line);
    return 0;
}

struct RunLogGuard {
    ~RunLogGuard() { stop_run_log(); }
};

constexpr const char* CONFIG_PATH = "./config/config";
// In the working folder; held while the program runs.
constexpr const char* WORKDIR_LOCK_FILE = "nerio2_measure.lock";

// Before any thread exists: an orderly stop for a serving loop, otherwise end at once.
void install_stop_handler() {
    platform::on_stop_request([] {
        if (!request_server_stop()) platform::end_process_after_stop(EXIT_STOPPED_OUTSIDE_SERVER);
    });
}

// What follows a loaded configuration, up to opening the lidar.
void prepare_run(const AppConfig& c) {
    service_state().set_program(NERIO2_VERSION, c.server.mode);
    service_state().note_config_loaded(CONFIG_PATH);
    service_state().set_lidar_address(c.radar.ip, c.radar.port);
    reload_speed_profile(c);
    start_daily_cleanup();
    print_config_block(c);
}

int end_without_lidar(nerio2::nerio2_driver& driver) {
    stop_daily_cleanup();
    // Close before the socket layer goes: a half-open connection still has its receiver.
    driver.nerio2_close();
    platform::net_cleanup();
    return -1;
}

StatusContext status_context(const AppConfig& c) {
    StatusContext ctx;
    ctx.state = &service_state();
    ctx.status_port = c.status.port;
    ctx.floor_height_mm = c.count.floor_height;
    ctx.z_unit = z_is_distance_mode(c) ? "mm" : "ms";
    ctx.data_usage = [] { return data_budget().usage(); };
    return ctx;
}

void start_status_page(StatusServer& status, const AppConfig& c) {
    std::string err;
    if (status.start(c.status.bind, c.status.port, err))
        say(Text::status_page_url, {{"bind", c.status.bind}, {"port", status.port()}});
    else
        say_err(Text::err_status_page, {{"error", err}});
}

// The mode of the configuration on this thread; its exit code.
int run_mode(nerio2::nerio2_driver& driver, const AppConfig& c) {
    // A server that never listened ends non-zero, so that a service manager sees the failure.
    set_server_listening_hook(platform::service_report_running);
    if (c.server.mode == "tcp") return run_tcp_server(driver) ? EXIT_OK : EXIT_LISTEN_FAILED;
    if (c.server.mode == "http") return run_http_server(driver) ? EXIT_OK : EXIT_LISTEN_FAILED;
    platform::service_report_running();
    return run_exe_check(driver, c);
}

void close_lidar(nerio2::nerio2_driver& driver) {
    say(Text::close_lidar);
    driver.nerio2_close();
    platform::net_cleanup();
    say(Text::close_done);
}

// One instance per working folder; false (with the reason on the error stream) when another
// one holds it or the lock file cannot be made.
bool lock_workdir(platform::FileLock& lock) {
    std::string detail;
    const std::string note = std::to_string(platform::current_process_id()) + "\n";
    const platform::LockResult r = lock.acquire(WORKDIR_LOCK_FILE, note, detail);
    if (r == platform::LockResult::ok) return true;
    const std::string dir = platform::current_dir();
    if (r == platform::LockResult::held) {
        std::string pid = detail.substr(0, detail.find('\n'));
        say_err(text(pid.empty() ? Text::err_workdir_held : Text::err_workdir_held_pid,
                     {{"pid", pid}, {"dir", dir}}) +
                "\n" + text(Text::err_workdir_one_instance));
    } else {
        say_err(Text::err_lock_file, {{"path", dir + "/" + WORKDIR_LOCK_FILE}, {"detail", detail}});
    }
    return false;
}

// The whole run, from the socket layer to the run log's end.
int run_program() {
    install_stop_handler();
    if (!platform::net_startup()) {
        say_err(Text::err_net_startup);
        return -1;
    }
    start_run_log();
    RunLogGuard run_log_guard;

    // Before the configuration, the cleanup and above all the lidar: a second instance in this
    // folder would reset the filters and the data stream of the lidar that the first one owns.
    platform::FileLock workdir_lock;
    if (!lock_workdir(workdir_lock)) {
        platform::net_cleanup();
        return EXIT_WORKDIR_IN_USE;
    }

    load_config(CONFIG_PATH);  // ends the process when the file is missing
    const auto snap = config_snapshot();
    const AppConfig& c = *snap;
    // A door that as written would let in more than it says is not opened, nor the lidar.
    const auto doors = start_door_errors(c);
    for (const auto& d : doors)
        say_err(Text::err_door_setting, {{"setting", d.setting}, {"value", d.value}});
    if (!doors.empty()) {
        platform::net_cleanup();
        return EXIT_CONFIG_UNSAFE;
    }
    prepare_run(c);

    nerio2::nerio2_driver driver;
    if (!connect_lidar(driver, c)) return end_without_lidar(driver);

    LidarWatchdog watchdog(driver, c);
    if (c.radar.reconnect) watchdog.start();
    const bool serving = c.server.mode == "tcp" || c.server.mode == "http";
    LidarMonitor monitor(driver, service_state(), [&watchdog](LidarProbe& p) {
        p.reconnecting = watchdog.reconnecting();
        p.reconnects = watchdog.reconnects();
    });
    if (serving) monitor.start();
    // The data/ budget: a pass now and then, and one after every finished task.
    uint64_t budget_listener = 0;
    if (serving) {
        data_budget().start();
        budget_listener = add_task_outcome_listener(
            [](const std::string&, const TaskRecord&) { data_budget().kick(); });
    }
    StatusServer status(status_context(c));
    if (serving && c.status.port != 0) start_status_page(status, c);
    if (serving) mqtt_service_start(c, c.server.mode, NERIO2_VERSION);

    say(Text::wait_settle);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const int rc = run_mode(driver, c);
    mqtt_service_stop();
    stop_daily_cleanup();
    status.stop();
    if (serving) {
        remove_task_outcome_listener(budget_listener);
        data_budget().stop();
    }
    monitor.stop();
    watchdog.stop();
    close_lidar(driver);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    platform::console_set_utf8();
    const std::vector<std::string> args = platform::utf8_args(argc, argv);
    if (args.empty()) return run_program();

    CliOptions opt;
    std::string err;
    if (!parse_cli(args, opt, err)) {
        std::string usage = cli_usage();
        if (!usage.empty() && usage.back() == '\n') usage.pop_back();
        say_err("nerio2_measure: " + err + "\n\n" + usage);
        return EXIT_USAGE;
    }
    auto enter_workdir = [&opt] {
        if (opt.workdir.empty() || platform::change_dir(opt.workdir)) return true;
        say_err(Text::err_workdir_enter, {{"dir", opt.workdir}});
        return false;
    };
    if (opt.action == CliAction::service) {
        // A failed start ends with a failure code, so the service manager's restart applies.
        int rc = EXIT_OK;
        if (platform::run_as_service(
                opt.service_name, [&] { return enter_workdir() ? run_program() : EXIT_USAGE; }, rc))
            return rc;
        say_err(
            "nerio2_measure: --service is for the service manager; start the service with: "
            "sc start " +
            opt.service_name);
        return EXIT_USAGE;
    }
    if (opt.action != CliAction::run) return run_cli_action(opt);
    if (!enter_workdir()) return EXIT_USAGE;
    return run_program();
}
