#!/usr/bin/env python3
"""Subscriber example for a site of many lines: every result of every nerio2_measure that
publishes to one MQTT broker, de-duplicated, printed one line each (or as JSON lines).

    python3 mqtt_subscriber.py --host broker.plant --prefix nerio2 [--json]

Delivery is at least once: after an outage a service sends again what the broker had not
acknowledged, so a result can arrive twice. The key is (client_id, task_dir), both members of
every result message. The session is kept by the broker (clean session off, QoS 1): results
published while this subscriber is away are delivered when it comes back. Needs python3-paho-mqtt.
"""

import argparse
import json
import sys

import paho.mqtt.client as mqtt


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], allow_abbrev=False)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=1883)
    ap.add_argument("--prefix", default="nerio2", help="topic level above the client ids")
    ap.add_argument("--client-id", default="nerio2-site-subscriber")
    ap.add_argument("--username")
    ap.add_argument("--password-file")
    ap.add_argument("--json", action="store_true", help="print each new result as one JSON line")
    args = ap.parse_args()

    seen = set()  # a long-running subscriber would keep this in its database instead
    client = mqtt.Client(client_id=args.client_id, clean_session=False)
    if args.username:
        password = None
        if args.password_file:
            with open(args.password_file, encoding="utf-8") as f:
                password = f.readline().rstrip("\r\n")
        client.username_pw_set(args.username, password)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            print(f"broker refused the connection: {mqtt.connack_string(rc)}", file=sys.stderr)
            return
        c.subscribe([(f"{args.prefix}/+/result/count", 1), (f"{args.prefix}/+/result/check", 1),
                     (f"{args.prefix}/+/status", 1)])

    def on_message(c, userdata, msg):
        doc = json.loads(msg.payload.decode("utf-8"))
        if msg.topic.endswith("/status"):
            lidar = "lidar up" if doc["lidar"]["connected"] else "lidar DOWN"
            print(f"[status] {doc['client_id']}: {doc['state']}"
                  f"{' (' + doc['reason'] + ')' if 'reason' in doc else ''}, {lidar}")
            return
        key = (doc["client_id"], doc["task_dir"])
        if key in seen:
            return
        seen.add(key)
        if args.json:
            print(json.dumps(doc, ensure_ascii=False))
        elif doc["function"] == "count":
            print(f"{doc['client_id']} {doc['task_dir']} count={doc['count']['result']}")
        else:
            chk = doc["check"]
            fill = [chk[s]["fill_pct"] if chk.get(s) else None for s in ("start", "end")]
            print(f"{doc['client_id']} {doc['task_dir']} check valid={chk['valid']} fill={fill}")
        sys.stdout.flush()

    client.on_connect = on_connect
    client.on_message = on_message
    client.connect(args.host, args.port, keepalive=30)
    try:
        client.loop_forever()
    except KeyboardInterrupt:
        client.disconnect()


if __name__ == "__main__":
    main()
