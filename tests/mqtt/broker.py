"""Debian's mosquitto for the tests: a broker of their own on a free loopback port, with a
configuration file written here (listener on 127.0.0.1 only), stopped by its process id.

As a program it sets up the brokers that the client tests of both builds share:
    broker.py start DIR   an open broker (DIR/open.port) and one that needs the user "line"
                          with the password in DIR/auth.password (DIR/auth.port)
    broker.py stop DIR    stops both, by the process ids kept in DIR
"""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

MOSQUITTO = "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of ours counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Broker:
    """One mosquitto in `workdir`. `users` maps user names to passwords (then anonymous clients
    are refused); `persistence` keeps queued messages across a stop with SIGTERM."""

    def __init__(self, workdir, users=None, persistence=False, port=None):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.users = users
        self.persistence = persistence
        self.port = port
        self.proc = None
        self.pid = None
        self.starts = 0

    def _config(self):
        lines = [f"listener {self.port} 127.0.0.1",
                 # The tests run as root; the broker must still read and write its own files.
                 "user root",
                 f"log_dest file {self.dir / 'mosquitto.log'}",
                 "log_type error", "log_type warning", "log_type notice", "log_type information",
                 "max_queued_messages 100000",
                 "max_inflight_messages 0"]
        if self.users is not None:
            pw = self.dir / "passwd"
            pw.write_text("")
            for user, password in self.users.items():
                subprocess.run([MOSQUITTO_PASSWD, "-b", str(pw), user, password], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lines += ["allow_anonymous false", f"password_file {pw}"]
        else:
            lines.append("allow_anonymous true")
        if self.persistence:
            lines += ["persistence true", f"persistence_location {self.dir}/",
                      "autosave_interval 1"]
        else:
            lines.append("persistence false")
        conf = self.dir / "mosquitto.conf"
        conf.write_text("\n".join(lines) + "\n")
        return conf

    def start(self, timeout=10):
        """Starts the broker (on the same port as before when restarted); its pid."""
        for attempt in range(5):
            if self.port is None or (attempt > 0 and self.starts == 0):
                self.port = free_port()
            conf = self._config()
            log = open(self.dir / f"stdout{self.starts}.txt", "wb")
            self.proc = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
            log.close()
            self.pid = self.proc.pid
            end = time.monotonic() + timeout
            while time.monotonic() < end and self.proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                        self.starts += 1
                        return self.pid
                except OSError:
                    time.sleep(0.05)
            self.stop()
            if self.starts > 0:
                # A restart must keep its port: wait for the old one to be free again.
                time.sleep(0.5)
        raise RuntimeError("mosquitto did not come up: " +
                           (self.dir / "mosquitto.log").read_text(errors="replace")
                           if (self.dir / "mosquitto.log").exists() else "no log")

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Stops the broker by its pid (SIGTERM lets it save its persistent state)."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None


def _start_shared(d):
    d.mkdir(parents=True, exist_ok=True)
    _stop_shared(d)
    brokers = {"open": Broker(d / "open"),
               "auth": Broker(d / "auth", users={"line": "s3cret-pass"})}
    (d / "auth.password").write_text("s3cret-pass")
    for name, b in brokers.items():
        pid = b.start()
        (d / f"{name}.pid").write_text(str(pid))
        (d / f"{name}.port").write_text(str(b.port))
        # The broker must outlive this script: detach it from our Popen object.
        b.proc = None
    return 0


def _stop_shared(d):
    for name in ("open", "auth"):
        pid_file = d / f"{name}.pid"
        if not pid_file.exists():
            continue
        pid = int(pid_file.read_text())
        pid_file.unlink()
        (d / f"{name}.port").unlink(missing_ok=True)
        # Only the process this script started, and only while it is still a mosquitto.
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if not exe.endswith("mosquitto"):
            continue
        os.kill(pid, signal.SIGTERM)
        end = time.monotonic() + 10
        while _pid_alive(pid) and time.monotonic() < end:
            time.sleep(0.05)
        if _pid_alive(pid):
            os.kill(pid, signal.SIGKILL)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print(__doc__)
        sys.exit(2)
    d = pathlib.Path(sys.argv[2])
    sys.exit(_start_shared(d) if sys.argv[1] == "start" else _stop_shared(d))
