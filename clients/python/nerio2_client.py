"""A small client for the nerio2_measure command protocol (TCP or HTTP), standard library only.

    from nerio2_client import Client
    with Client("127.0.0.1", 9601) as c:
        c.count("A17", l=400, w=300, h=250, max_per_layer=8)   # "scan start"
        ...                                                    # the stack passes
        print(c.stop()["count"])

Over TCP every command and reply ends with '>'. The service reads strings byte for byte: JSON
escapes are not decoded, so this client sends UTF-8 as it is and refuses a task id that cannot
travel unchanged ('"', '\\', '>' or a control character).

Command line: python3 -m nerio2_client [--host H] [--port P] [--http] [--timeout S] COMMAND ...
with the commands count, check, stop, status, result, version, config and configure-speed
(python3 -m nerio2_client COMMAND --help lists the options of one). Each reply is printed as one
JSON line; the exit code is 0, 1 for an error reply, 2 when the service could not be reached or
did not answer, and with --require-ok 3 when a result's quality is not "ok" (quality_of(reply)
reads it). For example, with the folder of this file on PYTHONPATH:

    python3 -m nerio2_client --port 9601 version
    python3 -m nerio2_client --port 9601 status
    python3 -m nerio2_client --port 9601 count --task-id A17 --l 400 --w 300 --h 250 --max-per-layer 8
    python3 -m nerio2_client --port 9601 stop --function count
    python3 -m nerio2_client --port 9601 check --task-id B2 --scan-time 4 --wait
    python3 -m nerio2_client --port 9601 result A17
    python3 -m nerio2_client --port 9601 --http result B2
"""

import argparse
import json
import socket
import sys
import time

__all__ = ["Client", "Nerio2Error", "CommandError", "ReplyTimeout", "ProtocolError", "quality_of"]

DEFAULT_PORT = 9601
DEFAULT_TIMEOUT_S = 30.0
# Far above any reply the service sends; a peer streaming without '>' is not ours.
MAX_REPLY_BYTES = 1 << 20


# Quality levels of a result: "ok" (no flag), "uncertain", "invalid" (not a measurement of one
# whole stack or box).
QUALITY_LEVELS = ("ok", "uncertain", "invalid")


def quality_of(reply):
    """The quality of a result reply as (level, [flag codes]), or None when it carries none: a
    "count done" or "detect done" reply has it with the service's server.reply_quality on, the
    reply of result(task_id) always has it for tasks the service judged."""
    level = reply.get("quality") if isinstance(reply, dict) else None
    if level not in QUALITY_LEVELS:
        return None
    return level, list(reply.get("flags", []))


class Nerio2Error(Exception):
    """Base of every error of this client."""


class CommandError(Nerio2Error):
    """The service answered with an error code (400, 404, ...)."""

    def __init__(self, reply):
        self.reply = reply
        self.code = reply.get("code")
        self.message = reply.get("message", "")
        super().__init__(f"{self.code}: {self.message}")


class ReplyTimeout(Nerio2Error):
    """No reply within the time-out."""


class ProtocolError(Nerio2Error):
    """The peer sent something that is not a reply of this service, or closed the connection."""


def _check_task_id(task_id):
    if not isinstance(task_id, str):
        raise TypeError("task_id must be a str")
    bad = [ch for ch in task_id if ch in '"\\>' or ord(ch) < 0x20]
    if bad:
        raise ValueError(f"task_id cannot carry {bad[0]!r}: the service takes strings byte for byte")
    return task_id


def _encode(cmd):
    # ensure_ascii=False: the service does not decode \\u escapes.
    return json.dumps(cmd, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def _decode(raw):
    try:
        reply = json.loads(raw.decode("utf-8", errors="replace"))
    except ValueError as e:
        raise ProtocolError(f"reply is not JSON: {raw[:200]!r}") from e
    if not isinstance(reply, dict) or "code" not in reply:
        raise ProtocolError(f"not a reply of the service: {raw[:200]!r}")
    return reply


def _checked(reply):
    if reply.get("code") != 200:
        raise CommandError(reply)
    return reply


class Client:
    """One connection to the service.

    transport "tcp" keeps one connection open; results of timed requests are pushed on it and
    read with wait_result(). transport "http" makes one POST per command (the HTTP front end
    closes after each); results of timed requests are fetched with result(task_id).
    """

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, transport="tcp",
                 timeout=DEFAULT_TIMEOUT_S):
        if transport not in ("tcp", "http"):
            raise ValueError("transport is 'tcp' or 'http'")
        self.host, self.port, self.transport, self.timeout = host, port, transport, timeout
        self._sock = None
        self._buf = b""

    # -- connection -----------------------------------------------------------------------
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        self._buf = b""

    def _tcp(self):
        if self._sock is None:
            try:
                self._sock = socket.create_connection((self.host, self.port), self.timeout)
            except OSError as e:
                raise Nerio2Error(f"cannot connect to {self.host}:{self.port}: {e}") from e
        return self._sock

    def _read_reply(self, timeout):
        sock = self._tcp()
        end = time.monotonic() + timeout
        while b">" not in self._buf:
            left = end - time.monotonic()
            if left <= 0:
                raise ReplyTimeout(f"no reply within {timeout:g} s")
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout as e:
                raise ReplyTimeout(f"no reply within {timeout:g} s") from e
            if not chunk:
                self.close()
                raise ProtocolError("the service closed the connection")
            self._buf += chunk
            if len(self._buf) > MAX_REPLY_BYTES and b">" not in self._buf:
                self.close()
                raise ProtocolError("reply too long without '>'")
        raw, _, self._buf = self._buf.partition(b">")
        return _decode(raw)

    def _http(self, body, timeout):
        head = (f"POST / HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
        try:
            with socket.create_connection((self.host, self.port), self.timeout) as s:
                s.settimeout(timeout)
                s.sendall(head.encode("ascii") + body)
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    if len(data) > MAX_REPLY_BYTES:
                        raise ProtocolError("HTTP response too long")
        except socket.timeout as e:
            raise ReplyTimeout(f"no HTTP response within {timeout:g} s") from e
        except OSError as e:
            raise Nerio2Error(f"HTTP exchange with {self.host}:{self.port} failed: {e}") from e
        head, sep, payload = data.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"HTTP/1.1 "):
            raise ProtocolError(f"not an HTTP response: {data[:200]!r}")
        return _decode(payload)

    # -- commands ---------------------------------------------------------------------------
    def send(self, cmd, timeout=None):
        """Sends one command (a dict) and returns its reply (a dict), whatever its code."""
        timeout = self.timeout if timeout is None else timeout
        body = _encode(cmd)
        if self.transport == "http":
            return self._http(body, timeout)
        try:
            self._tcp().sendall(body + b">")
        except OSError as e:
            self.close()
            raise Nerio2Error(f"send to {self.host}:{self.port} failed: {e}") from e
        return self._read_reply(timeout)

    def count(self, task_id, l, w, h, max_per_layer, scan_time=None):
        """Starts a count request; returns the "scan start" reply."""
        cmd = {"function": "count", "scan": "start", "task_id": _check_task_id(task_id),
               "l": l, "w": w, "h": h, "maxPerLayer": max_per_layer}
        if scan_time:
            cmd["scanTime"] = scan_time
        return _checked(self.send(cmd))

    def check(self, task_id, scan_time=None):
        """Starts a check request; returns the "scan start" reply."""
        cmd = {"function": "check", "scan": "start", "task_id": _check_task_id(task_id)}
        if scan_time:
            cmd["scanTime"] = scan_time
        return _checked(self.send(cmd))

    def stop(self, function="count", timeout=None):
        """Stops the running request and returns its result ("count done" / "detect done", or
        "scan not running")."""
        return _checked(self.send({"function": function, "scan": "stop"}, timeout))

    def wait_result(self, timeout=None):
        """TCP only: the result pushed when a timed request ends."""
        if self.transport != "tcp":
            raise Nerio2Error("pushed results arrive over TCP only; use result(task_id)")
        return _checked(self._read_reply(self.timeout if timeout is None else timeout))

    def status(self):
        return _checked(self.send({"function": "status"}))

    def result(self, task_id):
        """The last finished result of task_id; CommandError with code 202 while it runs, 410 when
        it was discarded before it finished, 404 when the service knows nothing of it."""
        return _checked(self.send({"function": "result", "task_id": _check_task_id(task_id)}))

    def version(self):
        return _checked(self.send({"function": "version"}))

    def config(self):
        """Reloads the service's configuration file."""
        return _checked(self.send({"function": "config"}))

    def configure_speed(self, scan_time, timeout=None):
        """Records a speed profile for scan_time seconds; waits for the calibration."""
        wait = (self.timeout if timeout is None else timeout) + scan_time
        return _checked(self.send({"function": "ConfigureSpeed", "scanTime": scan_time}, wait))


def _parser():
    # No abbreviations: the box option --h would otherwise be taken for --help, --host or --http.
    p = argparse.ArgumentParser(prog="nerio2_client", description="nerio2_measure command client",
                                allow_abbrev=False)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=DEFAULT_PORT)
    p.add_argument("--http", action="store_true", help="use the HTTP front end")
    p.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT_S, help="seconds per reply")
    p.add_argument("--require-ok", action="store_true",
                   help="exit with 3 when a result's quality is not ok (or not known)")
    sub = p.add_subparsers(dest="command", required=True)
    sub_opts = {"allow_abbrev": False}
    c = sub.add_parser("count", help="start a count", **sub_opts)
    c.add_argument("--task-id", default="")
    for k in ("l", "w", "h"):
        c.add_argument(f"--{k}", type=float, required=True, help=f"box {k}, mm")
    c.add_argument("--max-per-layer", type=int, required=True)
    c.add_argument("--scan-time", type=float, default=0, help="seconds; 0 waits for a stop")
    c.add_argument("--wait", action="store_true", help="TCP: also wait for the pushed result")
    k = sub.add_parser("check", help="start a check", **sub_opts)
    k.add_argument("--task-id", default="")
    k.add_argument("--scan-time", type=float, default=0)
    k.add_argument("--wait", action="store_true")
    s = sub.add_parser("stop", help="stop the running request", **sub_opts)
    s.add_argument("--function", default="count", choices=["count", "check"])
    sub.add_parser("status", help="health of the service and the lidar", **sub_opts)
    r = sub.add_parser("result", help="fetch the last result of a task id", **sub_opts)
    r.add_argument("task_id")
    sub.add_parser("version", **sub_opts)
    sub.add_parser("config", help="reload the configuration", **sub_opts)
    cs = sub.add_parser("configure-speed", help="record a speed profile", **sub_opts)
    cs.add_argument("--scan-time", type=float, default=10)
    return p


def main(argv=None):
    args = _parser().parse_args(argv)
    transport = "http" if args.http else "tcp"
    try:
        with Client(args.host, args.port, transport, args.timeout) as c:
            if args.command == "count":
                replies = [c.count(args.task_id, args.l, args.w, args.h, args.max_per_layer,
                                   args.scan_time)]
            elif args.command == "check":
                replies = [c.check(args.task_id, args.scan_time)]
            elif args.command == "stop":
                replies = [c.stop(args.function)]
            elif args.command == "result":
                replies = [c.result(args.task_id)]
            elif args.command == "configure-speed":
                replies = [c.configure_speed(args.scan_time)]
            else:
                replies = [getattr(c, args.command)()]
            if getattr(args, "wait", False) and args.scan_time:
                replies.append(c.wait_result(args.scan_time + args.timeout))
    except CommandError as e:
        print(json.dumps(e.reply, ensure_ascii=False))
        return 1
    except (Nerio2Error, ValueError) as e:
        print(f"nerio2_client: {e}", file=sys.stderr)
        return 2
    for r in replies:
        print(json.dumps(r, ensure_ascii=False))
    if args.require_ok:
        results = [r for r in replies if r.get("message") in ("count done", "detect done")]
        if not results or any((quality_of(r) or ("",))[0] != "ok" for r in results):
            return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
