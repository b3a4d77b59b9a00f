/*
 * Holds one table that describes the configuration keys, and the functions that look up, print and
 * alter a setting through it. Each row names its section and key, the rule and limits of its
 * value, its documentation texts and, apart from one key, an accessor that yields a typed pointer
 * into an AppConfig. The table is built once, on first use, and then only read. setting_text() and
 * setting_change() both go through setting_ref() and pick their action by the type of the member
 * pointed to, so a new key of a known type needs only a new row.
 */
#include "settings.h"

#include <charconv>
#include <type_traits>

#include "config_read.h"

namespace {

// The accessor of one member, as a row stores it.
#define AT(member) [](AppConfig& c) -> SettingRef { return &c.member; }

using R = SettingRule;
using T = ConfigType;

// Builds the rows first and then derives the value type of each row that has an accessor. The
// accessors come from the AT macro: AT(radar.ip) becomes a lambda without captures that returns
// the address of c.radar.ip for whatever configuration it is handed. The table therefore holds no
// pointer into a particular AppConfig, and a misspelled member fails to compile.
std::vector<Setting> make_table() {
    // Designated initializers must follow the order in which the members of Setting are declared,
    // so a new row has to keep the order used here; members left out take their defaults. lo and
    // hi go with Within, lo alone with AtLeast, choices and fallback with Choice, and own with
    // Own. A fallback need not be among the choices: layer_algorithm lists HalfMax and KdePeak but
    // falls back to LevelTolerance. Names in braces inside the texts, such as {tag}, are stored as
    // they stand; nothing in this code replaces them.
    std::vector<Setting> t = {
        // radar
        {.section = "radar",
         .key = "ip",
         .field = AT(radar.ip),
         .start_only = true,
         .doc = "IPv4 address of the lidar"},
        {.section = "radar",
         .key = "port",
         .field = AT(radar.port),
         .start_only = true,
         .doc = "TCP port of the lidar"},
        {.section = "radar",
         .key = "hz",
         .field = AT(radar.hz),
         .in_result = true,
         .doc = "scan lines per second"},
        {.section = "radar",
         .key = "tail_filter",
         .field = AT(radar.tail_filter),
         .start_only = true,
         .doc = "device tail filter level"},
        {.section = "radar",
         .key = "front_filter",
         .field = AT(radar.front_filter),
         .start_only = true,
         .doc = "device front filter level"},
        {.section = "radar",
         .key = "far_hr_filter",
         .field = AT(radar.far_hr_filter),
         .start_only = true,
         .doc = "device far high-reflectivity filter"},
        {.section = "radar",
         .key = "near_hr_filter",
         .field = AT(radar.near_hr_filter),
         .start_only = true,
         .doc = "device near high-reflectivity filter"},
        {.section = "radar",
         .key = "unlock_key",
         .field = AT(radar.unlock_key),
         .start_only = true,
         .doc = "key of the unlock write before each device setting",
         .default_doc = "(`0x4E455232`)"},
        {.section = "radar",
         .key = "reconnect",
         .field = AT(radar.reconnect),
         .start_only = true,
         .doc = "reopen the lidar when its connection drops or its data stream stalls (retries "
                "after 1, 2, 5, then every 10 s)"},
        {.section = "radar",
         .key = "stall_timeout_ms",
         .field = AT(radar.stall_timeout_ms),
         .rule = R::AtLeast,
         .lo = 0,
         .start_only = true,
         .unit = "ms",
         .doc = "ms without a scan packet from the lidar that count as a stall (other frames, "
                "such as PTP reports, do not keep the link alive); 0 watches only for a dropped "
                "connection"},
        // scan
        {.section = "scan",
         .key = "collect_duration_s",
         .field = AT(scan.collect_duration_s),
         .in_result = true,
         .doc = "seconds of collection in the automatic mode"},
        {.section = "scan",
         .key = "z_speed",
         .field = AT(scan.z_speed),
         .in_result = true,
         .unit = "cm/s",
         .doc = "cm/s along the travel axis; 0 selects time mode (z in ms)",
         .zero_text = "0 (time mode)"},
        {.section = "scan",
         .key = "z_speed_type",
         .field = AT(scan.z_speed_type),
         .rule = R::Choice,
         .choices = {"configuration", "uniformSpeed"},
         .fallback = "uniformSpeed",
         .in_result = true,
         .doc = "`uniformSpeed` or `configuration` (profile in `config/speed.txt`)"},
        {.section = "scan",
         .key = "record",
         .field = AT(scan.record),
         .in_result = true,
         .doc = "keep the raw lidar stream of each collection as `lidar_raw.n2rec` in its task "
                "directory (format in [recording.md](recording.md))"},
        {.section = "scan",
         .key = "max_scan_time_s",
         .field = AT(scan.max_scan_time_s),
         .rule = R::Within,
         .lo = 1,
         .hi = 86400,
         .doc = "seconds; a \"count\" or \"check\" request (with or without `scanTime`) that has "
                "collected this long is finished as if stopped then: the result goes to its "
                "owner (or the console), and a separate console line and a `log.txt` line say "
                "{line:note_max_time}"},
        {.section = "scan",
         .key = "max_points",
         .field = AT(scan.max_points),
         .rule = R::Within,
         .lo = 1000,
         .hi = 200000000,
         .doc = "points of one collection; the scan line that would pass it is not kept and the "
                "request is finished as above ({line:note_max_points})"},
        // detect
        {.section = "detect",
         .key = "z_range_mm",
         .field = AT(detect.z_range_mm),
         .in_result = true,
         .unit = "mm",
         .doc = "length of the start and end slices"},
        {.section = "detect",
         .key = "y_range_mm",
         .field = AT(detect.y_range_mm),
         .in_result = true,
         .unit = "mm",
         .doc = "height band of the slice images"},
        {.section = "detect",
         .key = "rect_width_px",
         .field = AT(detect.rect_width_px),
         .in_result = true,
         .unit = "px",
         .doc = "footprint width of one point"},
        {.section = "detect",
         .key = "rect_length_ratio",
         .field = AT(detect.rect_length_ratio),
         .in_result = true,
         .doc = "ratio, footprint length to width"},
        // count
        {.section = "count",
         .key = "floor_height",
         .field = AT(count.floor_height),
         .in_result = true,
         .unit = "mm",
         .doc = "from the lidar down to the floor"},
        {.section = "count",
         .key = "base_tolerance",
         .field = AT(count.base_tolerance),
         .rule = R::AtLeast,
         .lo = 0,
         .in_result = true,
         .unit = "mm",
         .doc = "layer tolerance base"},
        {.section = "count",
         .key = "per_level_tolerance",
         .field = AT(count.per_level_tolerance),
         .rule = R::AtLeast,
         .lo = 0,
         .in_result = true,
         .unit = "mm",
         .doc = "added to the tolerance per layer"},
        {.section = "count",
         .key = "point_dilate",
         .field = AT(count.point_dilate),
         .rule = R::Within,
         .lo = 1,
         .hi = 64,
         .in_result = true,
         .unit = "cells",
         .doc = "image cells"},
        {.section = "count",
         .key = "z_interpolate_mode",
         .field = AT(count.z_interpolate_mode),
         .rule = R::Choice,
         .choices = {"CopyTranslation", "AngleBucketInterpolation"},
         .fallback = "none",
         .in_result = true,
         .doc = "`none`, `CopyTranslation`, `AngleBucketInterpolation`"},
        {.section = "count",
         .key = "layer_algorithm",
         .field = AT(count.layer_algorithm),
         .rule = R::Choice,
         .choices = {"HalfMax", "KdePeak"},
         .fallback = "LevelTolerance",
         .in_result = true,
         .doc = "`LevelTolerance`, `HalfMax`, `KdePeak`"},
        {.section = "count",
         .key = "kde_bandwidth",
         .field = AT(count.kde_bandwidth),
         .rule = R::AtLeast,
         .lo = 0,
         .in_result = true,
         .unit = "mm",
         .doc = "bandwidth of the `KdePeak` height estimate; 0 = automatic",
         .zero_text = "automatic"},
        {.section = "count",
         .key = "kde_step",
         .field = AT(count.kde_step),
         .rule = R::Within,
         .lo = 0.1,
         .hi = 100,
         .in_result = true,
         .unit = "mm",
         .doc = "step of the `KdePeak` height estimate"},
        // filter: the nested objects first, the polygon last, as result.json writes them
        {.section = "filter.tail_cut",
         .key = "enable",
         .field = AT(filter.tail_cut.enable),
         .in_result = true,
         .doc = "tail-trim the top-view image"},
        {.section = "filter.tail_cut",
         .key = "max_tail_length",
         .field = AT(filter.tail_cut.max_tail_length),
         .rule = R::AtLeast,
         .lo = 0,
         .in_result = true,
         .unit = "cells",
         .doc = "image cells"},
        {.section = "filter.tail_cut",
         .key = "y_delta",
         .field = AT(filter.tail_cut.y_delta),
         .rule = R::AtLeast,
         .lo = 0,
         .in_result = true,
         .unit = "mm",
         .doc = ""},
        {.section = "filter.tail_cut",
         .key = "min_run_length",
         .field = AT(filter.tail_cut.min_run_length),
         .rule = R::AtLeast,
         .lo = 1,
         .in_result = true,
         .unit = "cells",
         .doc = "image cells"},
        {.section = "filter.tail_cut",
         .key = "core_min_len",
         .field = AT(filter.tail_cut.core_min_len),
         .rule = R::AtLeast,
         .lo = 0,
         .in_result = true,
         .unit = "cells",
         .doc = "image cells"},
        {.section = "filter.tail_cut",
         .key = "support_rows",
         .field = AT(filter.tail_cut.support_rows),
         .rule = R::Within,
         .lo = 0,
         .hi = 4,
         .in_result = true,
         .unit = "rows",
         .doc = "image rows"},
        {.section = "filter.sparse_cut",
         .key = "enable",
         .field = AT(filter.sparse_cut.enable),
         .in_result = true,
         .doc = "smear filter on the cloud"},
        {.section = "filter.sparse_cut",
         .key = "x_radius",
         .field = AT(filter.sparse_cut.x_radius),
         .rule = R::AtLeast,
         .lo = 0,
         .in_result = true,
         .unit = "mm",
         .doc = "neighbour distance across the travel axis"},
        {.section = "filter.sparse_cut",
         .key = "circle_min",
         .field = AT(filter.sparse_cut.circle_min),
         .rule = R::AtLeast,
         .lo = 1,
         .in_result = true,
         .doc = "points within one scan line"},
        {.section = "filter.sparse_cut",
         .key = "run_min",
         .field = AT(filter.sparse_cut.run_min),
         .rule = R::AtLeast,
         .lo = 1,
         .in_result = true,
         .doc = "consecutive scan lines"},
        {.section = "filter",
         .key = "polygon",
         .field = AT(filter.polygon),
         .rule = R::Own,
         .own = config_read::polygon,
         .in_result = true,
         .unit = "mm",
         .doc = "list of `[x, y]` vertices in mm (region of interest)",
         .rule_doc =
             "applied only with at least 3 and at most 1000 vertices (`MAX_POLYGON_VERTICES`; "
             "more: a `[WARN]` line and the polygon in force stays); sets `poly_n` to their "
             "number. While the built-in region is in force (no usable polygon in the file, none "
             "from an earlier load) each load prints {builtin_region_warning} (the reason differs "
             "for "
             "too few vertices or an unreadable list)"},
        // server
        {.section = "server",
         .key = "mode",
         .field = AT(server.mode),
         .rule = R::Own,
         .own = config_read::server_mode,
         .start_only = true,
         .doc = "`tcp`, `http` or `exe` (the automatic check), in any letter case",
         .rule_doc = "stored in lower case; any other text is stored as it is, runs the automatic "
                     "check and gets a `[WARN]` line"},
        {.section = "server",
         .key = "port",
         .field = AT(server.port),
         .start_only = true,
         .doc = "TCP port of the command server; 0 lets the system pick one, and a separate "
                "{line:srv_listen_port_actual} line shows it ({tag} is `[TCP]` or `[HTTP]`)"},
        {.section = "server",
         .key = "max_connections",
         .field = AT(server.max_connections),
         .rule = R::Within,
         .lo = 1,
         .hi = 100000,
         .start_only = true,
         .doc = "open command connections at most, TCP and HTTP each on their own; one more is "
                "closed at once (one {line:srv_connections_full} line per 5 s)"},
        {.section = "server",
         .key = "max_pending_mib",
         .field = AT(server.max_pending_mib),
         .rule = R::Within,
         .lo = 1,
         .hi = 4096,
         .start_only = true,
         .unit = "MiB",
         .doc = "MiB held in unfinished messages (TCP bytes without `>`, HTTP bodies) across all "
                "connections, beyond 64 KiB each; a connection that would pass it is closed (an "
                "HTTP body before it is read)"},
        {.section = "server",
         .key = "bind",
         .field = AT(server.bind),
         .rule = R::Own,
         .own = config_read::server_bind,
         .start_only = true,
         .doc = "local IPv4 address the command server listens on (a separate "
                "{line:srv_listen_address} line shows it when not every interface)",
         .default_doc = "(every interface)",
         .rule_doc =
             "not an IPv4 address: a `[WARN]` line; a server start then refuses to run "
             "(exit code 6, {line:err_door_setting} with `server.bind`), since it would listen on "
             "every interface; a reload keeps the address in force"},
        {.section = "server",
         .key = "allow",
         .field = AT(server.allow),
         .rule = R::Own,
         .own = config_read::server_allow,
         .start_only = true,
         .doc = "list of client addresses (`\"192.168.10.20\"`) or prefixes "
                "(`\"192.168.10.0/24\"`) let in; any other client is closed at once with a "
                "{line:srv_refused_client} line",
         .default_doc = "`[]` (everyone)",
         .rule_doc = "an invalid entry: a `[WARN]` line and it is dropped; a list of only invalid "
                     "entries would let everyone in: a server start refuses to run (exit code 6, "
                     "{line:err_door_setting} with `server.allow`), a reload keeps the list in "
                     "force; an entry "
                     "that lets every address in (`x.x.x.x/0`) is taken with a "
                     "{line:warn_allow_everyone} line"},
        {.section = "server",
         .key = "reply_quality",
         .field = AT(server.reply_quality),
         .doc = "`true` adds `\"quality\"` (`\"ok\"`, `\"uncertain\"` or `\"invalid\"`) and "
                "`\"flags\"` (the flag codes) after the fields of every \"count done\" and "
                "\"detect done\" reply, pushed timed results included, and `quality=..., "
                "flags=...` to the automatic check's {line:exe_done_valid} line",
         .default_doc = "(the replies exactly as [the "
                        "protocol](protocol/README.md#commands-and-replies) "
                        "shows them)"},
        // log
        {.section = "log",
         .key = "enable",
         .field = AT(log.enable),
         .in_result = true,
         .doc = "write `log.txt` into each task directory"},
        {.section = "log",
         .key = "retain_days",
         .field = AT(log.retain_days),
         .rule = R::AtLeast,
         .lo = 1,
         .unit = "days",
         .doc = "days of `data/YYYYMMDD/` directories to keep"},
        {.section = "log",
         .key = "clean_time",
         .type = T::String,
         .rule = R::Own,
         .own = config_read::clean_time,
         .doc = "text `H:M` or `H:M:S`, local time of the daily cleanup; a new time applies after "
                "the cleanup run that is already planned",
         .default_doc = "`01:00:00`",
         .rule_doc = "hour 0–23, minute and second 0–59; otherwise a warning and the time is kept"},
        {.section = "log",
         .key = "max_data_mib",
         .field = AT(log.max_data_mib),
         .rule = R::Within,
         .lo = 0,
         .hi = 1 << 30,
         .unit = "MiB",
         .doc = "size budget of `data/` in MiB: while it is larger, the oldest task folders are "
                "removed (never one the service is still writing), each with a "
                "{line:budget_removed} line; checked every 10 s and after each task (TCP and HTTP "
                "modes)",
         .default_doc = "(no budget)"},
        {.section = "log",
         .key = "min_free_mib",
         .field = AT(log.min_free_mib),
         .rule = R::Within,
         .lo = 0,
         .hi = 1 << 30,
         .unit = "MiB",
         .doc = "free space under `data/` below which a {line:free_low} line is printed (once, and "
                "{line:free_back} when it is back) and the status "
                "page warns; 0: no warning"},
        // status
        {.section = "status",
         .key = "port",
         .field = AT(status.port),
         .start_only = true,
         .doc = "TCP port of the read-only status page (TCP and HTTP modes); 0 turns it off"},
        {.section = "status",
         .key = "bind",
         .field = AT(status.bind),
         .rule = R::Own,
         .own = config_read::status_bind,
         .start_only = true,
         .doc = "IPv4 address the status page listens on; `0.0.0.0` for every interface",
         .rule_doc = "not an IPv4 address: a warning; with the status page on (`status.port` not "
                     "0) a server start refuses to run (exit code 6, {line:err_door_setting} with "
                     "`status.bind`)"},
        // console
        {.section = "console",
         .key = "language",
         .field = AT(console.language),
         .rule = R::Own,
         .own = config_read::console_language,
         .doc = "language of every console, `run.log` and `log.txt` line: `\"zh\"` (Chinese) or "
                "`\"en\"` (English); see [Console language](operations.md#console-language)",
         .rule_doc = "any other value: a `[WARN]` line, the language in force stays; a reload "
                     "switches it at once"},
        // mqtt
        {.section = "mqtt",
         .key = "enable",
         .field = AT(mqtt.enable),
         .start_only = true,
         .doc = "publish every result and the service's state to an MQTT broker (TCP and HTTP "
                "modes; see [A site with many lines](operations.md#a-site-with-many-lines))"},
        {.section = "mqtt",
         .key = "host",
         .field = AT(mqtt.host),
         .start_only = true,
         .doc = "the broker: IPv4 address or host name"},
        {.section = "mqtt",
         .key = "port",
         .field = AT(mqtt.port),
         .start_only = true,
         .doc = "TCP port of the broker"},
        {.section = "mqtt",
         .key = "client_id",
         .field = AT(mqtt.client_id),
         .rule = R::Own,
         .own = config_read::mqtt_client_id,
         .start_only = true,
         .doc = "MQTT client id, 1–64 of `A-Z a-z 0-9 - _`",
         .default_doc = "`n2-<host name>-<hash of the working folder>` (stable across restarts)",
         .rule_doc = "other text: a `[WARN]` line, the default stays"},
        {.section = "mqtt",
         .key = "topic_prefix",
         .field = AT(mqtt.topic_prefix),
         .rule = R::Own,
         .own = config_read::mqtt_topic_prefix,
         .start_only = true,
         .doc = "topic level above `status` and `result/...`",
         .default_doc = "`nerio2/<client id>`",
         .rule_doc = "empty, with `+`, `#` or a trailing `/`: a `[WARN]` line, the default stays"},
        {.section = "mqtt",
         .key = "qos",
         .field = AT(mqtt.qos),
         .rule = R::Within,
         .lo = 0,
         .hi = 1,
         .start_only = true,
         .doc = "0 or 1 for the result messages"},
        {.section = "mqtt",
         .key = "keepalive_s",
         .field = AT(mqtt.keepalive_s),
         .rule = R::Within,
         .lo = 5,
         .hi = 3600,
         .start_only = true,
         .doc = "seconds of the MQTT keep-alive"},
        {.section = "mqtt",
         .key = "username",
         .field = AT(mqtt.username),
         .start_only = true,
         .doc = "user name for the broker",
         .default_doc = "none"},
        {.section = "mqtt",
         .key = "password_file",
         .field = AT(mqtt.password_file),
         .start_only = true,
         .doc = "file whose first line is the password; it is never printed or logged",
         .default_doc = "none",
         .rule_doc = "an unreadable file: a {line:err_mqtt_password} line and no password"},
        {.section = "mqtt",
         .key = "outbox_max_mib",
         .field = AT(mqtt.outbox_max_mib),
         .rule = R::Within,
         .lo = 1,
         .hi = 4096,
         .start_only = true,
         .unit = "MiB",
         .doc = "MiB of results kept on disk (`data/mqtt_outbox/`) until the broker acknowledges "
                "them; when full the oldest go, with a {line:mqtt_outbox_full} line"},
    };
    // The check's type follows from the member.
    AppConfig probe;
    // The loop variable is a reference because the type is written back into the row. Deriving it
    // here keeps the type from drifting away from the member when that member is declared
    // differently later. The probe configuration only gives the accessors something to point into;
    // its values are never read.
    for (Setting& s : t) {
        // A row without an accessor keeps the type it states itself. That is log.clean_time, which
        // is written as one text such as 01:00:00 but is stored in separate members, so no single
        // pointer could stand for it. Another row of this kind has to set its type by hand as
        // well.
        if (!s.field) continue;
        // Only the kind of pointer held matters here. radar.reconnect yields a bool pointer and
        // becomes Bool, filter.polygon yields a list of pairs and becomes PointList. Whatever
        // matches none of the tests becomes Number, integers and doubles alike, so a new kind of
        // member that is not a number needs its own test ahead of the last branch.
        const SettingRef r = s.field(probe);
        if (std::holds_alternative<bool*>(r))
            s.type = T::Bool;
        else if (std::holds_alternative<std::string*>(r))
            s.type = T::String;
        else if (std::holds_alternative<std::vector<std::pair<double, double>>*>(r))
            s.type = T::PointList;
        else if (std::holds_alternative<std::vector<std::string>*>(r))
            s.type = T::StringList;
        else
            s.type = T::Number;
    }
    return t;
}

#undef AT

}  // namespace

// Callers get a reference to the one shared table and may keep it, or pointers to its rows, for as
// long as the program runs: the vector is const and never grows, so its rows do not move.
const std::vector<Setting>& config_settings() {
    // A local static is initialized on the first call, and the language guarantees that threads
    // arriving together wait for that one initialization. It also makes the table usable from the
    // start-up code of other static objects, whatever their order.
    static const std::vector<Setting> table = make_table();
    return table;
}

// The name has to match exactly, letter case included, in the form setting_name() gives. An
// unknown name yields a null pointer, which the caller must test before use. The result points
// into the shared table and is not owned by the caller.
const Setting* find_setting(std::string_view name) {
    // Whole names are compared instead of splitting the argument at a dot, because a section can
    // contain a dot itself: filter.tail_cut.enable is the key enable in the section
    // filter.tail_cut, while filter.polygon is the key polygon in the section filter. The search
    // is linear and builds a string for each row it tries, which suits occasional lookups better
    // than a hot loop. If two rows had the same name, the first would win.
    for (const Setting& s : config_settings())
        if (setting_name(s) == name) return &s;
    return nullptr;
}

// This is the only place that forms the full name, and find_setting() compares against it, so a
// change of the separator here changes the accepted names too. The section radar and the key hz
// give radar.hz.
std::string setting_name(const Setting& s) {
    return std::string(s.section) + "." + s.key;
}

// The pointer returned leads into c itself: writing through it changes that configuration, and it
// is valid only as long as c lives. A row without an accessor gives an empty-constructed
// SettingRef, so callers have to treat such a row separately, as setting_change() does for
// log.clean_time.
SettingRef setting_ref(const Setting& s, AppConfig& c) {
    return s.field ? s.field(c) : SettingRef{};
}

namespace {

// Writes a double with as few digits as are needed to read back the same value, independent of the
// locale: 12.5 stays 12.5, 5.0 becomes 5, and 0.1 does not turn into 0.100000 as std::to_string
// would make it. Large round values can come out in exponent form, since the shorter notation is
// chosen: 100000 gives 1e+05.
std::string shortest(double v) {
    char buf[64];
    // The shortest form of a double takes at most 24 characters, so the buffer has ample room.
    // to_chars writes no terminating zero, which is why the string is built from the buffer's
    // start and the returned end pointer.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

}  // namespace

// Gives the current value of a setting as text. Numbers and booleans are written bare, a string
// without quotes, and lists in brackets without spaces. A value of a type that no branch names
// leaves the text empty.
std::string setting_text(const Setting& s, const AppConfig& c) {
    std::string out;
    // The accessors accept only a non-const AppConfig, so the const is cast away in the call
    // below. The visitor must therefore keep to reading: a write through the pointer would alter a
    // configuration the caller passed as const.
    std::visit(
        [&](auto member) {
            using M = std::remove_pointer_t<decltype(member)>;
            // The order of the branches matters. double and bool are arithmetic types too, so they
            // have to be tested before the general arithmetic branch; otherwise 0.1 would print as
            // 0.100000 and true as 1. With if constexpr only the branch that fits the member's
            // type is compiled, which is what allows such different operations on the same name.
            if constexpr (std::is_same_v<M, double>)
                out = shortest(*member);
            else if constexpr (std::is_same_v<M, bool>)
                out = *member ? "true" : "false";
            else if constexpr (std::is_arithmetic_v<M>)
                out = std::to_string(*member);
            else if constexpr (std::is_same_v<M, std::string>)
                out = *member;
            else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
                out = "[";
                // The text already holds the opening bracket, so a size above 1 means that an
                // entry has been written and a comma is due. Two entries a and b give ["a","b"],
                // an empty list gives [].
                for (const auto& v : *member)
                    out += (out.size() > 1 ? "," : "") + ("\"" + v + "\"");
                out += "]";
            } else if constexpr (std::is_same_v<M, std::vector<std::pair<double, double>>>) {
                out = "[";
                // The same size test decides on the comma, here joined with the bracket that opens
                // each pair. The vertices (0, 0) and (1.5, 2) give [[0,0],[1.5,2]].
                for (const auto& [x, y] : *member)
                    out += (out.size() > 1 ? ",[" : "[") + shortest(x) + "," + shortest(y) + "]";
                out += "]";
            }
        },
        setting_ref(s, const_cast<AppConfig&>(c)));
    return out;
}

// Alters one setting in place so that its value differs from before, whatever its type. The row's
// rule, limits and choices are not consulted, so the new value may be one that the rule does not
// allow: mqtt.qos goes from 1 to 2 although its upper limit is 1, and a choice gets an x at its
// end. Calling it twice restores only a boolean. log.clean_time has no accessor and is handled
// after the visit by moving its hour on by one, with 23 going to 0.
void setting_change(const Setting& s, AppConfig& c) {
    std::visit(
        [&](auto member) {
            using M = std::remove_pointer_t<decltype(member)>;
            // bool comes first here as well, since adding 1 to true would give true again and
            // leave the setting unchanged. A double moves by 1.5, so both its whole and its
            // fractional part change. For integers narrower than int the addition is done in int,
            // and the cast brings the sum back to the member's type. Strings and string lists grow
            // by one character or one entry, so an empty one changes too.
            if constexpr (std::is_same_v<M, bool>)
                *member = !*member;
            else if constexpr (std::is_same_v<M, double>)
                *member += 1.5;
            else if constexpr (std::is_arithmetic_v<M>)
                *member = static_cast<M>(*member + 1);
            else if constexpr (std::is_same_v<M, std::string>)
                *member += "x";
            else if constexpr (std::is_same_v<M, std::vector<std::string>>)
                member->push_back("10.0.0.1");
            else if constexpr (std::is_same_v<M, std::vector<std::pair<double, double>>>) {
                // front() on an empty vector is undefined, so an empty list first gets a point at
                // the origin. The list then ends up with the single point (1.5, 0).
                if (member->empty()) member->push_back({0, 0});
                // Only the x value of the first point moves, and the number of points stays as it
                // is when the list was not empty: (10, 20) becomes (11.5, 20). A comparison of two
                // configurations therefore has to look at the coordinates and not just at the
                // length to notice the change.
                member->front().first += 1.5;
            }
        },
        setting_ref(s, c));
    // The one key spread over several members.
    if (!s.field && setting_name(s) == "log.clean_time")
        c.log.clean_hour = (c.log.clean_hour + 1) % 24;
}
