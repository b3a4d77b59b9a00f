// Every finished task and the service's state to an MQTT broker, on a thread of its own so that
// no reply and no lidar work ever waits for the broker. A task's message is written to the
// on-disk outbox before the first attempt and leaves it once the broker acknowledged it; after
// an outage or a restart the outbox is sent in order. Reconnects back off.
//
// Topics under the prefix: status (retained; "online" with the version and the lidar's state,
// the connection's will sets "offline"), result/count and result/check (one message per task),
// result/last (retained, the newest result).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "mqtt_outbox.h"
#include "service_state.h"

struct LidarLink {
    std::string address;  // "ip:port"
    bool connected = false;
    bool operator==(const LidarLink& o) const {
        return address == o.address && connected == o.connected;
    }
};

class MqttPublisher {
  public:
    struct Options {
        AppConfig::Mqtt settings;
        std::string client_id;  // resolved (never empty)
        std::string prefix;     // resolved (never empty)
        bool has_password = false;
        std::string password;
        std::string outbox_dir;
        std::string version;
        std::string mode;
        // Read on the publisher's thread; a change publishes the status again.
        std::function<LidarLink()> lidar;
        // One console line (the password never appears in one).
        std::function<void(const std::string&)> say;
        // The figures, whenever they change.
        std::function<void(const MqttHealth&)> health;
        uint32_t connect_timeout_ms = 5000;
        uint32_t ack_timeout_ms = 10000;
        // Seconds between attempts after each failure in a row; the last one repeats.
        std::vector<int> backoff_s = {1, 2, 5, 10, 30};
    };

    MqttPublisher() = default;
    ~MqttPublisher() { stop(); }
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Opens the outbox and starts the thread; false when the outbox folder cannot be made.
    bool start(Options o);
    // An orderly end: "offline" on the status topic, DISCONNECT, the thread joined. What is
    // still in the outbox stays there for the next start.
    void stop();
    // A finished task's record: in the outbox (on disk) when this returns; false when it could
    // not be written.
    bool enqueue(const std::string& function, const std::string& key, const std::string& payload);
    MqttHealth health() const;

  private:
    void run();
    void publish_health();
    void note_error(const std::string& text);
    std::string status_json(const char* state, const char* reason, const LidarLink& l) const;

    Options o_;
    MqttOutbox outbox_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> abort_{false};
    mutable std::mutex mtx_;  // health_, wake-ups
    std::condition_variable cv_;
    bool pending_ = false;
    MqttHealth health_;
    int64_t started_unix_ms_ = 0;
};

// ---- The service's one publisher ------------------------------------------------------------

// The client id used when mqtt.client_id is empty: the host name and a hash of the working
// folder, so that every service of a machine has its own and keeps it across restarts.
std::string mqtt_default_client_id(const std::string& host, const std::string& workdir);
// The first line of the password file, without its line end; false when it cannot be read.
bool read_mqtt_password(const std::string& path, std::string& out);
// Starts the publisher when c.mqtt.enable (prints what it does); nothing otherwise.
void mqtt_service_start(const AppConfig& c, const std::string& mode, const std::string& version);
void mqtt_service_stop();
// A finished task whose record is on disk: `task_dir` is its folder (data/YYYYMMDD/HHMMSS_id),
// `record_json` the text of its result.json. Nothing when the publisher is off.
void mqtt_task_finished(const std::string& function, const std::string& task_dir,
                        const std::string& record_json);
// The message that goes to the broker for such a task: the record with the task folder
// (relative to data/) and the client id put first.
std::string mqtt_result_payload(const std::string& key, const std::string& client_id,
                                const std::string& record_json);
