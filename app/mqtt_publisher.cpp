/*
 * Queues finished task records in an on-disk outbox and has one background thread carry them to an
 * MQTT broker, next to a retained status message. enqueue() works on the caller's thread and
 * touches the outbox and the health figures; run() owns the broker session and removes a message
 * once it is published. mtx_ guards health_, which both sides update. The free functions at the
 * end manage the process-wide publisher: mqtt_service_start() starts it and registers a task
 * listener, finished tasks pass through mqtt_task_finished() to enqueue(), and mqtt_service_stop()
 * takes this down in reverse.
 */
#include "mqtt_publisher.h"

#include <chrono>
#include <fstream>
#include <memory>

#include "console.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "session.h"
#include "task_result.h"
#include "task_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest pause of the idle loop: how soon a new message or a lidar change is seen.
constexpr uint32_t IDLE_SLICE_MS = 100;

// A code outside the five named ones still gets words; run() prints the number beside them, so it
// is not lost.
Text connack_words(uint8_t rc) {
    switch (rc) {
        case mqtt::CONNACK_BAD_PROTOCOL:
            return Text::mqtt_rc_bad_protocol;
        case mqtt::CONNACK_ID_REJECTED:
            return Text::mqtt_rc_id_rejected;
        case mqtt::CONNACK_UNAVAILABLE:
            return Text::mqtt_rc_unavailable;
        case mqtt::CONNACK_BAD_CREDENTIALS:
            return Text::mqtt_rc_bad_credentials;
        case mqtt::CONNACK_NOT_AUTHORIZED:
            return Text::mqtt_rc_not_authorized;
        default:
            return Text::mqtt_rc_unknown;
    }
}

}  // namespace

// Reads o_ and started_unix_ms_ without a lock: start() sets both before the thread exists and
// they stay fixed while it runs.
std::string MqttPublisher::status_json(const char* state, const char* reason,
                                       const LidarLink& l) const {
    std::string s = "{\"state\":" + json_quote(state) +
                    ",\"client_id\":" + json_quote(o_.client_id) +
                    ",\"version\":" + json_quote(o_.version) + ",\"mode\":" + json_quote(o_.mode) +
                    ",\"started_unix_ms\":" + std::to_string(started_unix_ms_) +
                    ",\"unix_ms\":" + std::to_string(unix_now_ms());
    // A null reason leaves the member out altogether instead of writing an empty string.
    if (reason) s += ",\"reason\":" + json_quote(reason);
    s += ",\"lidar\":{\"address\":" + json_quote(l.address) +
         ",\"connected\":" + (l.connected ? "true" : "false") + "}}";
    return s;
}

bool MqttPublisher::start(Options o) {
    // The old thread must be joined before o_ is replaced, because run() reads o_ without a lock.
    stop();
    o_ = std::move(o);
    // Widened to 64 bits before multiplying: 4096 MiB is 4294967296 bytes, one more than 32 bits
    // hold.
    if (!outbox_.open(o_.outbox_dir,
                      static_cast<uint64_t>(o_.settings.outbox_max_mib) * 1024u * 1024u))
        return false;
    // back_off() in run() indexes with size() - 1, which would wrap around on an empty list.
    if (o_.backoff_s.empty()) o_.backoff_s = {1};
    started_unix_ms_ = unix_now_ms();
    {
        std::lock_guard<std::mutex> lk(mtx_);
        health_ = MqttHealth();
        health_.enabled = true;
        health_.broker = o_.settings.host + ":" + std::to_string(o_.settings.port);
        health_.client_id = o_.client_id;
        health_.topic_prefix = o_.prefix;
        health_.state = "connecting";
    }
    publish_health();
    // Both flags are still set after an earlier stop(); they have to be cleared before the thread
    // starts, or run() would leave at once.
    stop_ = false;
    abort_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void MqttPublisher::stop() {
    // Makes a second stop(), or one without a start(), do nothing; the destructor and start() rely
    // on that.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        // Set under mtx_ so that run() cannot test the flag, miss the notification and then sleep
        // out its whole backoff.
        stop_ = true;
    }
    abort_ = true;  // ends a wait for the broker at once
    cv_.notify_all();
    thread_.join();
}

bool MqttPublisher::enqueue(const std::string& function, const std::string& key,
                            const std::string& payload) {
    OutboxMessage m;
    m.function = function;
    m.key = key;
    m.payload = payload;
    m.queued_unix_ms = unix_now_ms();
    size_t dropped = 0;
    // The push happens outside mtx_, so disk work does not hold up readers of the health figures.
    // Making room may discard messages, which `dropped` counts.
    const bool ok = outbox_.push(std::move(m), &dropped);
    uint64_t total_dropped = 0;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        health_.dropped += dropped;
        // Copied under the lock because the console line below is printed after it is released.
        total_dropped = health_.dropped;
        pending_ = true;
    }
    if (dropped > 0 && o_.say)
        o_.say(
            text(Text::mqtt_outbox_full,
                 {{"mib", o_.settings.outbox_max_mib}, {"n", dropped}, {"total", total_dropped}}));
    if (!ok && o_.say)
        o_.say(text(Text::err_mqtt_outbox_write, {{"dir", o_.outbox_dir}, {"key", key}}));
    publish_health();
    cv_.notify_all();
    return ok;
}

// The stored figures are copied under the lock, while the three outbox figures are asked for on
// the spot and so need no upkeep in health_.
MqttHealth MqttPublisher::health() const {
    std::lock_guard<std::mutex> lk(mtx_);
    MqttHealth h = health_;
    h.outbox_messages = outbox_.size();
    h.outbox_bytes = outbox_.bytes();
    h.outbox_oldest_unix_ms = outbox_.oldest_unix_ms();
    return h;
}

// Must be called without mtx_ held: health() locks it and the mutex is not recursive. The callback
// itself runs unlocked, on the publisher's thread or on the one calling start() or enqueue().
void MqttPublisher::publish_health() {
    if (o_.health) o_.health(health());
}

// Only records the failure; the callers in run() go on to back_off(), whose state change reports
// the new figures.
void MqttPublisher::note_error(const std::string& text) {
    std::lock_guard<std::mutex> lk(mtx_);
    health_.last_error = text;
    ++health_.failed;
}

void MqttPublisher::run() {
    // The session watches abort_, which is how stop() cuts short a wait inside it.
    mqtt::Session session(&abort_);
    const auto& s = o_.settings;
    const std::string broker_text = s.host + ":" + std::to_string(s.port);
    size_t failures_in_row = 0;
    std::string last_said;  // the last failure line, so that a long outage prints it once
    bool was_connected = false;
    Clock::time_point next_attempt = Clock::now();
    LidarLink sent_lidar;
    Clock::time_point next_lidar_check = Clock::now();

    auto set_state = [&](const char* state, bool connected) {
        {
            std::lock_guard<std::mutex> lk(mtx_);
            health_.state = state;
            health_.connected = connected;
        }
        publish_health();
    };
    auto say_once = [&](const std::string& line) {
        // The lines for failed attempts contain the wait in seconds, so they differ while the
        // backoff grows and are suppressed once it levels off and the text repeats.
        if (line == last_said || !o_.say) return;
        last_said = line;
        o_.say(line);
    };
    auto back_off = [&] {
        // With waits 1, 2, 5, 10, 30 the fifth failure in a row takes index 4, 30 s; the sixth has
        // min(5, 4) = 4 and waits 30 s again.
        const int secs = o_.backoff_s[std::min(failures_in_row, o_.backoff_s.size() - 1)];
        ++failures_in_row;
        next_attempt = Clock::now() + std::chrono::seconds(secs);
        set_state("waiting", false);
        return secs;
    };
    // For a connection that was up. The message being sent is still in the outbox, so it counts in
    // `left` and goes out first after the reconnect.
    auto lose = [&](const std::string& why) {
        note_error(why);
        const size_t left = outbox_.size();
        say_once(text(Text::mqtt_lost, {{"why", why}, {"n", left}}));
        session.abandon();
        back_off();
    };

    while (!stop_) {
        if (!session.connected()) {
            {
                std::unique_lock<std::mutex> lk(mtx_);
                // Only stop_ ends this wait early; a newly queued message does not shorten the
                // backoff. On the first pass next_attempt is already reached, so there is no wait.
                cv_.wait_until(lk, next_attempt, [&] { return stop_.load(); });
            }
            if (stop_) break;
            set_state("connecting", false);
            uint32_t ip = 0;
            if (!platform::resolve_ipv4(s.host, ip)) {
                note_error("host name not resolved");
                const int secs = back_off();
                say_once(text(Text::mqtt_unresolved, {{"host", s.host}, {"seconds", secs}}));
                continue;
            }
            // Read before connecting so that the will and the first online status describe the
            // same lidar state, and later changes are measured against it.
            if (o_.lidar) sent_lidar = o_.lidar();
            mqtt::ConnectOptions co;
            co.client_id = o_.client_id;
            co.keepalive_s = static_cast<uint16_t>(s.keepalive_s);
            co.clean_session = true;
            if (!s.username.empty()) co.username = s.username;
            // MQTT 3.1.1 does not allow a password without a user name, so one that was read is
            // left out when no name is set.
            if (o_.has_password && co.username) co.password = o_.password;
            // The broker keeps this text and sends it if the connection breaks, so its unix_ms is
            // the time of connecting, not of the loss. QoS 1 and retained, like the online status
            // it replaces.
            co.will = mqtt::Will{o_.prefix + "/status",
                                 status_json("offline", "connection lost", sent_lidar), 1, true};
            const auto r = session.connect({ip, s.port}, co, o_.connect_timeout_ms);
            // A cancelled attempt comes from stop(), so it is neither counted as a failure nor
            // printed.
            if (r.status == mqtt::ConnectStatus::cancelled || stop_) break;
            if (r.status != mqtt::ConnectStatus::ok) {
                note_error(session.last_error());
                const int secs = back_off();
                if (r.status == mqtt::ConnectStatus::refused_by_broker)
                    say_once(text(Text::mqtt_refused, {{"why", text(connack_words(r.return_code))},
                                                       {"code", int{r.return_code}},
                                                       {"seconds", secs}}));
                else
                    say_once(text(Text::mqtt_connect_failed, {{"broker", broker_text},
                                                              {"error", session.last_error()},
                                                              {"seconds", secs}}));
                continue;
            }
            // Replaces a retained "offline" left by an earlier connection. Until it is
            // acknowledged the connection does not count as up.
            if (!session.publish(o_.prefix + "/status", status_json("online", nullptr, sent_lidar),
                                 1, true, o_.ack_timeout_ms)) {
                if (stop_) break;  // an orderly stop ends on this connection
                lose(session.last_error());
                continue;
            }
            // Reset only here: a broker that accepts connections but fails the status publish
            // still meets growing waits. Clearing last_said lets the next outage print its line
            // even if the text is the same.
            failures_in_row = 0;
            last_said.clear();
            if (o_.say)
                o_.say(
                    text(was_connected ? Text::mqtt_reconnected : Text::mqtt_connected,
                         {{"broker", broker_text},
                          {"user", co.username ? text(Text::mqtt_as_user, {{"user", *co.username}})
                                               : std::string()},
                          {"n", outbox_.size()}}));
            was_connected = true;
            set_state("connected", true);
            continue;
        }

        if (o_.lidar && Clock::now() >= next_lidar_check) {
            // Limits the lidar query to about four a second, also while a backlog is being sent
            // without pauses.
            next_lidar_check = Clock::now() + std::chrono::milliseconds(250);
            const LidarLink now = o_.lidar();
            if (!(now == sent_lidar)) {
                if (!session.publish(o_.prefix + "/status", status_json("online", nullptr, now), 1,
                                     true, o_.ack_timeout_ms)) {
                    if (stop_) break;
                    lose(session.last_error());
                    continue;
                }
                // Updated only after a successful publish; after a failure the reconnect reads the
                // lidar afresh.
                sent_lidar = now;
            }
        }

        OutboxMessage m;
        size_t unreadable = 0;
        const bool have = outbox_.front(m, &unreadable);
        if (unreadable > 0 && o_.say)
            o_.say(text(Text::mqtt_outbox_unreadable, {{"n", unreadable}}));
        if (have) {
            const int qos = s.qos;
            // Both topics must succeed before the message is removed. If the first succeeds and
            // the second fails, the whole message is sent again after the reconnect, so
            // subscribers of the first topic can see it twice.
            if (!session.publish(o_.prefix + "/result/" + m.function, m.payload, qos, false,
                                 o_.ack_timeout_ms) ||
                !session.publish(o_.prefix + "/result/last", m.payload, qos, true,
                                 o_.ack_timeout_ms)) {
                if (stop_) break;  // an orderly stop ends on this connection
                lose(session.last_error());
                continue;
            }
            outbox_.remove(m.seq);
            {
                std::lock_guard<std::mutex> lk(mtx_);
                ++health_.published;
            }
            publish_health();
            // Goes straight to the next message, so a backlog drains without the idle wait below.
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(mtx_);
            pending_ = false;
        }
        // With nothing to send, the session gets the time slice for its own traffic; false means
        // the connection is lost.
        if (!session.service(IDLE_SLICE_MS)) {
            if (stop_) break;
            lose(session.last_error());
        }
    }
    if (session.connected()) {
        // QoS 0 and DISCONNECT right behind it: the broker handles both in order, and nothing
        // waits for an answer that a stopping service would not read.
        session.publish(o_.prefix + "/status", status_json("offline", "stopped", sent_lidar), 0,
                        true, 0);
        session.disconnect();
    }
    // Reported from this thread before stop() returns from its join, so whatever the health
    // callback uses must outlive stop().
    set_state("off", false);
}

// ---- The service's one publisher ------------------------------------------------------------

namespace {

// Guards g_mqtt and g_listener, which are set and cleared together.
std::mutex g_mqtt_mtx;
std::unique_ptr<MqttPublisher> g_mqtt;
uint64_t g_listener = 0;  // the task runner's listener while publishing

std::string hex32(uint32_t v) {
    static const char* d = "0123456789abcdef";
    std::string s(8, '0');
    // Fills from the right, lowest four bits first, over a string of zeros: 0x1a becomes
    // "0000001a".
    for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = d[v & 15];
    return s;
}

constexpr const char* MQTT_OUTBOX_DIR = "data/mqtt_outbox";

// Error lines go to the error stream, in either language.
void console_line(const std::string& line) {
    // rfind with position 0 tests the start of the line only, so a tag further inside the text
    // does not count.
    if (line.rfind("[错误] ", 0) == 0 || line.rfind("[ERROR] ", 0) == 0)
        say_err(line);
    else
        say(line);
}

}  // namespace

// Depends on the text of both arguments: moving the service to another folder changes the id, and
// with it the default topic prefix. The longest result is 3 + 24 + 1 + 8 = 36 characters.
std::string mqtt_default_client_id(const std::string& host, const std::string& workdir) {
    std::string h;
    for (char ch : host) {
        // Other characters are dropped, not replaced: "my pc.lan" gives "mypclan". A name with
        // nothing left becomes "host".
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
            ch == '-' || ch == '_')
            h += ch;
        if (h.size() == 24) break;
    }
    if (h.empty()) h = "host";
    uint32_t hash = 2166136261u;  // FNV-1a
    // Unsigned, so that bytes from 0x80 up are not sign-extended and the hash is the same whether
    // char is signed or not.
    for (unsigned char ch : workdir) {
        hash ^= ch;
        hash *= 16777619u;
    }
    return "n2-" + h + "-" + hex32(hash);
}

bool read_mqtt_password(const std::string& path, std::string& out) {
    std::ifstream in(platform::u8path(path), std::ios::binary);
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    // Only a real read error fails here. An empty file sets eof and fail but not bad, and so
    // yields an empty password and true.
    if (in.bad()) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    out = line;
    return true;
}

// Splices text without parsing the record: "{\"n\":1}" becomes
// "{\"task_dir\":...,\"client_id\":...,\"n\":1}". The closing brace comes from the record itself,
// and a text without '{' is returned unchanged.
std::string mqtt_result_payload(const std::string& key, const std::string& client_id,
                                const std::string& record_json) {
    size_t open = record_json.find('{');
    if (open == std::string::npos) return record_json;
    std::string rest = record_json.substr(open + 1);
    size_t i = 0;
    while (i < rest.size() &&
           (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\r' || rest[i] == '\t'))
        ++i;
    // For "{}" the comma has to go, or the result would end in ",}" and not be valid JSON.
    const bool empty = i < rest.size() && rest[i] == '}';
    return "{\"task_dir\":" + json_quote(key) + ",\"client_id\":" + json_quote(client_id) +
           (empty ? "" : ",") + rest;
}

void mqtt_service_start(const AppConfig& c, const std::string& mode, const std::string& version) {
    if (!c.mqtt.enable) return;
    MqttPublisher::Options o;
    o.settings = c.mqtt;
    o.client_id = c.mqtt.client_id.empty()
                      ? mqtt_default_client_id(platform::host_name(), platform::current_dir())
                      : c.mqtt.client_id;
    o.prefix = c.mqtt.topic_prefix.empty() ? "nerio2/" + o.client_id : c.mqtt.topic_prefix;
    if (!c.mqtt.password_file.empty()) {
        // An unreadable file is reported but does not stop the start; the publisher then connects
        // without a password.
        o.has_password = read_mqtt_password(c.mqtt.password_file, o.password);
        if (!o.has_password)
            console_line(text(Text::err_mqtt_password, {{"path", c.mqtt.password_file}}));
    }
    o.outbox_dir = MQTT_OUTBOX_DIR;
    o.version = version;
    o.mode = mode;
    // Called on the publisher's thread, hence a snapshot of the service state; captures nothing,
    // so it has no lifetime to mind.
    o.lidar = [] {
        const auto snap = service_state().snapshot();
        LidarLink l;
        l.address = snap.lidar.ip + ":" + std::to_string(snap.lidar.port);
        l.connected = snap.lidar.connected;
        return l;
    };
    o.say = console_line;
    o.health = [](const MqttHealth& h) { service_state().set_mqtt(h); };
    // Printed before start() because `o` is moved from there.
    console_line(text(Text::mqtt_publishing,
                      {{"broker", c.mqtt.host + ":" + std::to_string(c.mqtt.port)},
                       {"client_id", o.client_id},
                       {"prefix", o.prefix},
                       {"qos", c.mqtt.qos},
                       {"user", c.mqtt.username.empty()
                                    ? std::string()
                                    : text(Text::mqtt_user_field, {{"user", c.mqtt.username}})}}));
    // Kept local until it runs, so mqtt_task_finished() cannot reach a publisher whose outbox is
    // not open. On failure it is destroyed here and no listener is registered.
    auto p = std::make_unique<MqttPublisher>();
    if (!p->start(std::move(o))) {
        console_line(text(Text::err_mqtt_outbox_dir, {{"dir", MQTT_OUTBOX_DIR}}));
        return;
    }
    std::lock_guard<std::mutex> lk(g_mqtt_mtx);
    g_mqtt = std::move(p);
    // Told once a task's result.json is on disk, on the thread that wrote it.
    g_listener = add_task_outcome_listener([](const std::string& dir, const TaskRecord& r) {
        mqtt_task_finished(r.info.function, dir, task_result_json(r));
    });
}

void mqtt_service_stop() {
    std::unique_ptr<MqttPublisher> p;
    uint64_t listener = 0;
    {
        std::lock_guard<std::mutex> lk(g_mqtt_mtx);
        // From here on a finishing task finds g_mqtt null and queues nothing.
        p = std::move(g_mqtt);
        listener = g_listener;
        g_listener = 0;
    }
    // Done with g_mqtt_mtx released, since a listener call under way may be waiting for that
    // mutex. stop() also runs unlocked, as it joins a thread.
    if (listener) remove_task_outcome_listener(listener);
    if (p) p->stop();
}

void mqtt_task_finished(const std::string& function, const std::string& task_dir,
                        const std::string& record_json) {
    // Held through enqueue() so that mqtt_service_stop() cannot take the publisher away in the
    // middle of it.
    std::lock_guard<std::mutex> lk(g_mqtt_mtx);
    if (!g_mqtt) return;
    std::string key = task_dir;
    // "data/a/b" becomes "a/b"; a path without that prefix is used as it is.
    if (key.rfind("data/", 0) == 0) key.erase(0, 5);
    g_mqtt->enqueue(function, key,
                    mqtt_result_payload(key, g_mqtt->health().client_id, record_json));
}
