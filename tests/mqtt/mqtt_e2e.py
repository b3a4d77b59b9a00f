"""The service publishing to Debian's mosquitto, end to end: nerio2_sim and nerio2_measure as
processes, a broker of the test's own on loopback, and a paho subscriber that checks every
payload against the schemas in docs/protocol. Each test is one CTest entry (-k NAME).

The site test (10 services, one minute, one broker restart) prints its figures and carries the
CTest label "slow"."""

import json
import pathlib
import signal
import socket
import sys
import threading
import time

import paho.mqtt.client as paho
import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "support"))
from broker import Broker  # noqa: E402
from service_procs import SimulatedLine, program_or_skip, schema_check, wait_for  # noqa: E402

RESULT = schema_check("mqtt-result.schema.json")
STATUS = schema_check("mqtt-status.schema.json")


def valid(check, payload):
    return check(json.loads(payload))


class Line(SimulatedLine):
    """One conveyor: the simulator and the service in their own folder, publishing with
    `mqtt` (members of the mqtt section)."""

    def __init__(self, root, name, mqtt, sim_args=("--scene", "check")):
        super().__init__(pathlib.Path(root) / name, program_or_skip("NERIO2_SIM_BIN"),
                         program_or_skip("NERIO2_MEASURE_BIN"), sim_args, sim_seconds=10)
        self.name = name
        self.mqtt = mqtt

    def start(self, mqtt=None):
        if mqtt is not None:
            self.mqtt = mqtt
        return self.launch("tcp", top={"mqtt": {"enable": True, **self.mqtt}})

    def ask(self, command, timeout=30):
        """One command over a fresh TCP connection; the reply and how long it took."""
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(json.dumps(command, ensure_ascii=False).encode() + b">")
            buf = b""
            while not buf.endswith(b">"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        return json.loads(buf[:-1].decode()), time.monotonic() - t0

    def check(self, task_id, seconds=0.6):
        """A check of `seconds`: the stop's reply and its stop-to-reply time."""
        start, _ = self.ask({"function": "check", "scan": "start", "task_id": task_id})
        assert start["message"] == "scan start", start
        time.sleep(seconds)
        reply, took = self.ask({"function": "check", "scan": "stop"})
        assert reply["message"] == "detect done", reply
        return reply, took

    def kill(self, sig=signal.SIGKILL):
        return self.stop_service(sig)


class Subscriber:
    """A paho client with a session the broker keeps (clean_session off), QoS 1 on `topic`;
    it follows the broker through restarts."""

    def __init__(self, port, topic, client_id):
        self.messages = []  # (topic, payload text, retain, arrival monotonic)
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.c = paho.Client(client_id=client_id, clean_session=False)
        self.c.reconnect_delay_set(min_delay=1, max_delay=2)
        self.topic = topic
        self.c.on_connect = self._on_connect
        self.c.on_message = self._on_message
        self.c.on_disconnect = lambda *a: self.connected.clear()
        self.c.connect("127.0.0.1", port, keepalive=5)
        self.c.loop_start()
        assert self.connected.wait(10), "subscriber did not connect"

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(self.topic, qos=1)
            self.connected.set()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((msg.topic, msg.payload.decode("utf-8"), bool(msg.retain),
                                  time.monotonic()))

    def on(self, topic):
        with self.lock:
            return [m for m in self.messages if m[0] == topic]

    def wait(self, topic, n, seconds):
        return wait_for(lambda: len(self.on(topic)) >= n, seconds) and self.on(topic)

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


@pytest.fixture
def site(tmp_path):
    made = {"lines": [], "brokers": [], "subs": []}

    def broker(**kw):
        b = Broker(tmp_path / f"broker{len(made['brokers'])}", **kw)
        b.start()
        made["brokers"].append(b)
        return b

    def line(name, mqtt, **kw):
        ln = Line(tmp_path, name, mqtt, **kw)
        made["lines"].append(ln)
        return ln

    def subscriber(port, topic, client_id):
        s = Subscriber(port, topic, client_id)
        made["subs"].append(s)
        return s

    yield broker, line, subscriber
    for s in made["subs"]:
        s.close()
    for ln in made["lines"]:
        ln.stop()
    for b in made["brokers"]:
        b.stop()


def mqtt_settings(broker, client_id, **more):
    return {"host": "127.0.0.1", "port": broker.port, "client_id": client_id,
            "topic_prefix": f"site/{client_id}", "keepalive_s": 5, **more}


# partial-stack shifted by 2 s: the stack is under the lidar from about 1 s to 5 s of the
# stream, when the service has just started listening.
EARLY_STACK = ("--scene", "partial-stack", "--clock-offset-ms", "2000")


def test_count_publishes_its_record_and_the_status(site):
    broker, line, subscriber = site
    b = broker()
    sub = subscriber(b.port, "site/L1/#", "sub-count")
    ln = line("L1", mqtt_settings(b, "L1"), sim_args=EARLY_STACK).start()
    online = sub.wait("site/L1/status", 1, 10)
    assert online, ln.console()
    status = valid(STATUS, online[-1][1])
    assert status["state"] == "online" and status["client_id"] == "L1"
    assert status["lidar"] == {"address": f"127.0.0.1:{ln.sim_port}", "connected": True}
    start, _ = ln.ask({"function": "count", "scan": "start", "task_id": "箱-1", "l": 400, "w": 300,
                       "h": 250, "maxPerLayer": 8})
    assert start["message"] == "scan start"
    time.sleep(2.5)
    reply, _ = ln.ask({"function": "count", "scan": "stop"})
    assert reply["message"] == "count done", reply
    got = sub.wait("site/L1/result/count", 1, 20)
    assert got, ln.console()
    doc = valid(RESULT, got[0][1])
    assert doc["function"] == "count" and doc["task_id"] == "箱-1" and doc["client_id"] == "L1"
    assert json.loads(doc["reply"]) == reply
    # The payload is the record on disk, with the folder and the client first.
    on_disk = json.loads((ln.dir / "data" / doc["task_dir"] / "result.json").read_text("utf-8"))
    assert {k: v for k, v in doc.items() if k not in ("task_dir", "client_id")} == on_disk
    last = sub.wait("site/L1/result/last", 1, 10)
    assert last and last[0][1] == got[0][1]
    assert "[MQTT] 已连接代理 127.0.0.1:%d" % b.port in ln.console()
    # An orderly stop says offline, stopped.
    assert ln.kill(signal.SIGTERM) == 0
    off = wait_for(lambda: [m for m in sub.on("site/L1/status")
                            if json.loads(m[1])["state"] == "offline"], 10)
    assert off, sub.on("site/L1/status")
    assert valid(STATUS, off[-1][1])["reason"] == "stopped"


def test_broker_outage_during_three_tasks_delays_no_reply_and_loses_nothing(site):
    broker, line, subscriber = site
    b = broker(persistence=True)
    sub = subscriber(b.port, "site/L2/result/check", "sub-outage")
    ln = line("L2", mqtt_settings(b, "L2")).start()
    assert wait_for(lambda: "[MQTT] 已连接代理" in ln.console(), 10), ln.console()
    _, baseline = ln.check("warm-up")
    assert sub.wait("site/L2/result/check", 1, 10)
    b.stop()
    took = []
    for i in range(3):
        _, t = ln.check(f"C{i}")
        took.append(t)
    b.start()
    got = sub.wait("site/L2/result/check", 4, 40)
    assert got, (sub.on("site/L2/result/check"), ln.console())
    ids = [json.loads(m[1])["task_id"] for m in got]
    assert ids == ["warm-up", "C0", "C1", "C2"], ids
    for m in got:
        valid(RESULT, m[1])
    # No reply waited for the broker: each within a second of the one with the broker up.
    assert max(took) < baseline + 1.0, (baseline, took)
    console = ln.console()
    assert "[MQTT] 与代理的连接中断" in console and "[MQTT] 已重新连接代理" in console, console


def test_messages_in_the_outbox_survive_a_killed_service(site):
    broker, line, subscriber = site
    # Persistent: the subscriber's session outlives the broker's restart.
    b = broker(persistence=True)
    sub = subscriber(b.port, "site/L3/result/check", "sub-kill")
    port = b.port
    b.stop()
    ln = line("L3", mqtt_settings(b, "L3")).start()
    ln.check("K1")
    ln.check("K2")
    assert len(list((ln.dir / "data" / "mqtt_outbox").glob("*.msg"))) == 2
    ln.kill(signal.SIGKILL)
    b.start()
    assert b.port == port
    ln.start()
    got = sub.wait("site/L3/result/check", 2, 30)
    assert got, ln.console()
    assert [json.loads(m[1])["task_id"] for m in got] == ["K1", "K2"]
    assert wait_for(lambda: not list((ln.dir / "data" / "mqtt_outbox").glob("*.msg")), 10)


def test_kill_9_makes_the_broker_publish_offline(site):
    broker, line, subscriber = site
    b = broker()
    sub = subscriber(b.port, "site/L4/status", "sub-will")
    ln = line("L4", mqtt_settings(b, "L4")).start()
    assert sub.wait("site/L4/status", 1, 10), ln.console()
    ln.kill(signal.SIGKILL)
    off = wait_for(lambda: [m for m in sub.on("site/L4/status")
                            if json.loads(m[1])["state"] == "offline"], 15)
    assert off, sub.on("site/L4/status")
    doc = valid(STATUS, off[-1][1])
    assert doc["reason"] == "connection lost" and doc["client_id"] == "L4"
    # Retained: a subscriber that comes later sees the line as offline too.
    late = subscriber(b.port, "site/L4/status", "sub-will-late")
    msgs = late.wait("site/L4/status", 1, 10)
    assert msgs and msgs[0][2] and json.loads(msgs[0][1])["state"] == "offline"


def test_password_broker_refuses_wrong_credentials_and_accepts_right_ones(site):
    broker, line, subscriber = site
    b = broker(users={"line5": "right-pass-5"})
    pw = pathlib.Path(b.dir) / "pw.txt"
    pw.write_text("wrong-pass-5\n")
    ln = line("L5", mqtt_settings(b, "L5", username="line5", password_file=str(pw))).start()
    assert wait_for(lambda: "[MQTT] 代理拒绝连接: 未授权 (用户名或密码错误) (返回码 5)" in
                    ln.console(), 10), ln.console()
    ln.kill(signal.SIGTERM)
    pw.write_text("right-pass-5\n")
    ln.start()
    assert wait_for(lambda: f"[MQTT] 已连接代理 127.0.0.1:{b.port} (用户 line5)" in ln.console(),
                    10), ln.console()
    everything = ln.console() + "".join(
        p.read_text(errors="replace") for p in (ln.dir / "data").rglob("run.log"))
    assert "pass-5" not in everything


def test_site_of_ten_lines_through_a_broker_restart(site):
    """10 services with 10 simulators publish checks for a minute to one broker, which is
    restarted once; one subscriber must see every result, each once after de-duplication."""
    broker, line, subscriber = site
    b = broker(persistence=True)
    sub = subscriber(b.port, "site/+/result/check", "site-sub")
    lines = [line(f"S{i}", mqtt_settings(b, f"S{i}")) for i in range(10)]
    for ln in lines:
        ln.start()
    expected = {}  # (client id, task id) -> time of the reply
    errors = []
    stop_at = time.monotonic() + 60

    def drive(ln):
        n = 0
        try:
            while time.monotonic() < stop_at:
                tid = f"{ln.name}-{n}"
                ln.check(tid, seconds=0.8)
                expected[(ln.name, tid)] = time.monotonic()
                n += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(f"{ln.name}: {e!r}")

    threads = [threading.Thread(target=drive, args=(ln,)) for ln in lines]
    for t in threads:
        t.start()
    time.sleep(30)
    b.stop()
    time.sleep(2)
    b.start()
    for t in threads:
        t.join()
    assert not errors, errors
    seen = {}
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with sub.lock:
            msgs = list(sub.messages)
        seen = {}
        for topic, payload, _, at in msgs:
            doc = json.loads(payload)
            seen.setdefault((doc["client_id"], doc["task_id"]), []).append((doc["task_dir"], at))
        if all(k in seen for k in expected):
            break
        time.sleep(0.5)
    missing = [k for k in expected if k not in seen]
    deliveries = sum(len(v) for v in seen.values())
    keys = {(c, d) for (c, _), v in seen.items() for d, _ in v}
    # From the reply to the first delivery (a message can arrive before the driver noted the
    # reply: 0 then).
    delays = [max(0.0, min(at for _, at in seen[k]) - expected[k]) for k in expected if k in seen]
    print(f"\nsite figures: results {len(expected)}, received after de-duplication {len(keys)}, "
          f"deliveries {deliveries}, duplicates before de-duplication {deliveries - len(keys)}, "
          f"longest delay {max(delays):.2f} s, median delay "
          f"{sorted(delays)[len(delays) // 2]:.3f} s")
    assert not missing, missing[:10]
    assert len(keys) == len(expected)
    # Every delivery of one task names the same folder.
    assert all(len({d for d, _ in v}) == 1 for v in seen.values())
    for ln in lines:
        valid(RESULT, sub.on(f"site/{ln.name}/result/check")[0][1])
