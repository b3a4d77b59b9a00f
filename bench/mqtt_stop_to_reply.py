"""Stop-to-reply of the service with MQTT publishing on, against three brokers: Debian's
mosquitto up, no broker at all (a port that refuses), and a peer that accepts the TCP connection
and never answers. Publishing runs on its own thread, so the three should not differ.

    python3 bench/mqtt_stop_to_reply.py BUILD_DIR [ROUNDS]

Every process talks to 127.0.0.1 only and is stopped by its pid at the end."""

import os
import pathlib
import socket
import statistics
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "mqtt"))
from broker import Broker, free_port  # noqa: E402
import mqtt_e2e  # noqa: E402


def run(build, rounds):
    os.environ["NERIO2_MEASURE_BIN"] = str(build / "app" / "nerio2_measure")
    os.environ["NERIO2_SIM_BIN"] = str(build / "sim" / "nerio2_sim")
    root = pathlib.Path(tempfile.mkdtemp(prefix="bench_mqtt_"))
    broker = Broker(root / "broker")
    broker.start()
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)  # never accepted, never answered
    cases = [("broker up", broker.port), ("broker down (refused)", free_port()),
             ("broker accepts TCP, never answers", silent.getsockname()[1])]
    rows = []
    try:
        for name, port in cases:
            line = mqtt_e2e.Line(root, name.split()[1], {"host": "127.0.0.1", "port": port,
                                                         "client_id": "bench", "keepalive_s": 5})
            try:
                line.start()
                took = [line.check(f"b{i}", seconds=0.5)[1] * 1000 for i in range(rounds)]
                queued = len(list((line.dir / "data" / "mqtt_outbox").glob("*.msg")))
            finally:
                line.stop()
            rows.append((name, statistics.median(took), max(took), queued))
    finally:
        broker.stop()
        silent.close()
    print(f"| {'broker':<36} | {'stop-to-reply median':>20} | {'max':>9} | {'left in outbox':>14} |")
    print(f"|{'-' * 38}|{'-' * 22}|{'-' * 11}|{'-' * 16}|")
    for name, med, mx, queued in rows:
        print(f"| {name:<36} | {med:>17.1f} ms | {mx:>6.1f} ms | {queued:>14} |")


if __name__ == "__main__":
    run(pathlib.Path(sys.argv[1]).resolve(), int(sys.argv[2]) if len(sys.argv) > 2 else 15)
