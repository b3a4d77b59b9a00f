// Dispatch of a command to its handler, and the handlers of the configuration reload and of
// status, result and version.
#include <string>

#include "config.h"
#include "console.h"
#include "info_commands.h"
#include "json_utils.h"
#include "lidar_utils.h"
#include "server_internal.h"
#include "service_state.h"

namespace srv {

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
void handle_info(const std::string& msg, conn_id_t client, std::string* resp) {
    const CommandKind kind = classify_command(msg);
    if (kind == CommandKind::version) {
        send_reply(client, resp, reply_version());
        return;
    }
    const ServiceSnapshot snap = service_state().snapshot();
    if (kind == CommandKind::status) {
        send_reply(client, resp, reply_status(snap));
        return;
    }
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

bool dispatch(const std::string& raw, conn_id_t client, std::string* resp) {
    std::string msg = json_trim(raw);
    switch (classify_command(msg)) {
        case CommandKind::none:
            return false;
        case CommandKind::config:
            srv::handle_config(msg, client, resp);
            return true;
        case CommandKind::configure_speed:
            srv::handle_configure_speed(msg, client, resp);
            return true;
        case CommandKind::scan_stop:
            srv::handle_scan_stop(msg, client, resp);
            return true;
        case CommandKind::scan_start:
            srv::handle_scan_start(msg, client, resp);
            return true;
        case CommandKind::status:
        case CommandKind::result:
        case CommandKind::version:
            srv::handle_info(msg, client, resp);
            return true;
    }
    return false;
}
