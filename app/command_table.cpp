// The commands: each one row of name, kind and handler. dispatch() and classify_command() read
// the table, so a new command is a row here, its handler and its value in CommandKind. Also the
// handlers of the configuration reload and of status, result and version.
#include <string>

#include "config.h"
#include "console.h"
#include "info_commands.h"
#include "json_utils.h"
#include "lidar_utils.h"
#include "server_internal.h"
#include "service_state.h"

namespace srv {

namespace {

struct CommandRow {
    const char* function;
    const char* scan;  // the "scan" value it needs; nullptr when the function alone names it
    CommandKind kind;
    CommandHandler handler;
};

const CommandRow COMMANDS[] = {
    {"config", nullptr, CommandKind::config, handle_config},
    {"ConfigureSpeed", nullptr, CommandKind::configure_speed, handle_configure_speed},
    {"configurespeed", nullptr, CommandKind::configure_speed, handle_configure_speed},
    {"status", nullptr, CommandKind::status, handle_status},
    {"result", nullptr, CommandKind::result, handle_result},
    {"version", nullptr, CommandKind::version, handle_version},
    {"count", "start", CommandKind::scan_start, handle_scan_start},
    {"count", "stop", CommandKind::scan_stop, handle_scan_stop},
    {"check", "start", CommandKind::scan_start, handle_scan_start},
    {"check", "stop", CommandKind::scan_stop, handle_scan_stop},
};

// The row of a trimmed message; nullptr when no command matches.
const CommandRow* find_command(const std::string& msg) {
    if (json_trim(msg).empty()) return nullptr;
    std::string function;
    if (!json_get_string(msg, "function", function)) return nullptr;
    std::string scan;
    bool scan_read = false;
    for (const CommandRow& row : COMMANDS) {
        if (function != row.function) continue;
        if (row.scan == nullptr) return &row;
        if (!scan_read) {
            json_get_string(msg, "scan", scan);
            scan_read = true;
        }
        if (scan == row.scan) return &row;
    }
    return nullptr;
}

}  // namespace

void handle_config(const std::string&, conn_id_t client, std::string* resp) {
    say(Text::tcp_config_received);
    if (!reload_config("./config/config")) {
        // The warning is out; the running configuration stays in force.
        service_state().note_command("config", "failed");
        send_reply(client, resp, reply_config_reload_failed());
        return;
    }
    service_state().note_config_loaded("./config/config");
    service_state().note_command("config", "ok");
    auto c = config_snapshot();
    reload_speed_profile(*c);
    say(Text::tcp_config_reloaded, {{"collect", c->scan.collect_duration_s},
                                    {"speed_type", c->scan.z_speed_type},
                                    {"speed", stream_text(c->scan.z_speed)},
                                    {"interp", c->count.z_interpolate_mode},
                                    {"retain", c->log.retain_days},
                                    {"port", c->server.port}});
    const auto& sc = c->filter.sparse_cut;
    say(Text::tcp_config_reloaded_count,
        {{"base", stream_text(c->count.base_tolerance)},
         {"per_level", stream_text(c->count.per_level_tolerance)},
         {"floor", stream_text(c->count.floor_height)},
         {"sparse", text(sc.enable ? Text::word_on : Text::word_off)},
         {"radius", stream_text(sc.x_radius)},
         {"circle", sc.circle_min},
         {"run", sc.run_min},
         {"tail", text(c->filter.tail_cut.enable ? Text::word_on : Text::word_off)}});
    send_reply(client, resp, reply_config_reloaded());
}

// status, result and version: answered from a copy of the service state, never under a request
// lock, and without a console line (clients poll them).
void handle_version(const std::string&, conn_id_t client, std::string* resp) {
    send_reply(client, resp, reply_version());
}

void handle_status(const std::string&, conn_id_t client, std::string* resp) {
    const ServiceSnapshot snap = service_state().snapshot();
    send_reply(client, resp, reply_status(snap));
}

void handle_result(const std::string& msg, conn_id_t client, std::string* resp) {
    const ServiceSnapshot snap = service_state().snapshot();
    std::string task_id;
    json_get_string(msg, "task_id", task_id);
    bool limited = false;
    if (auto state = reply_result_state(task_id, snap)) {
        send_reply(client, resp, *state);
        return;
    }
    const auto found = find_task_result(task_id, snap, "data", limited);
    send_reply(client, resp,
               limited ? reply_result_search_limited(task_id) : reply_result(task_id, found));
}

}  // namespace srv

CommandKind classify_command(const std::string& msg) {
    const srv::CommandRow* row = srv::find_command(msg);
    return row ? row->kind : CommandKind::none;
}

bool dispatch(const std::string& raw, conn_id_t client, std::string* resp) {
    std::string msg = json_trim(raw);
    const srv::CommandRow* row = srv::find_command(msg);
    if (!row) return false;
    row->handler(msg, client, resp);
    return true;
}
