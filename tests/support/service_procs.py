"""nerio2_sim and nerio2_measure as processes on loopback, for the Python tests: a simulator and
a service in a folder of their own, the service configured from examples/config and pointed at
that simulator. Both pick their ports themselves (port 0); the consoles say which.

    line = SimulatedLine(folder, sim_bin, measure_bin, ["--scene", "check"])
    line.launch("tcp")          # line.port, line.console(), line.stop_service()
    ...
    line.stop()                 # every process this line started, by its pid
"""

import json
import pathlib
import re
import signal
import socket
import subprocess
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples" / "config"
SCHEMAS = REPO / "docs" / "protocol"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, seconds, step=0.05):
    """The first true value of `pred()` within `seconds`, else its last value."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def file_match(path, pattern):
    """The first match of `pattern` in the text of `path`; None while there is none."""
    path = pathlib.Path(path)
    if not path.exists():
        return None
    return re.search(pattern, path.read_text(encoding="utf-8", errors="replace"))


def record_complete(folder):
    """Whether a task folder holds its whole record. A count's folder has its final name and its
    result.json before the reply goes out; that record says evidence_pending until the writer
    thread has written the evidence files and the record again."""
    try:
        record = json.loads((pathlib.Path(folder) / "result.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return False
    return not record.get("evidence_pending", False)


def program_or_skip(env_name):
    """The program the environment variable names (CTest sets it); skips the test without."""
    import os

    import pytest
    path = os.environ.get(env_name)
    if not path or not os.path.exists(path):
        pytest.skip(f"{env_name} is not set to a built program (run through CTest)")
    return path


def schema_check(name):
    """A check of a document against docs/protocol/`name`: returns the document, or fails
    with the first difference."""
    import jsonschema
    schema = json.loads((SCHEMAS / name).read_text(encoding="utf-8"))
    v = jsonschema.Draft202012Validator(schema)

    def check(doc):
        errors = sorted(v.iter_errors(doc), key=str)
        assert not errors, f"{str(doc)[:300]} does not match {name}: {errors[0].message}"
        return doc

    return check


def service_config(sim_port, mode="tcp", port=0, server=None, scan=None, top=None):
    """examples/config with the lidar at the simulator on loopback, the server in `mode` on
    `port`, `server` and `scan` members put first in their sections, `top` sections first in
    the file, and no status page unless `top` gives one (parallel services would all want its
    port)."""
    text = (EXAMPLES / "config").read_text(encoding="utf-8")

    def members(d):
        return ", ".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in d.items())

    def put_first(section, d):
        nonlocal text
        # The first occurrence of a key is the one the service reads.
        text = re.sub(r'"%s"\s*:\s*\{' % section, lambda _: f'"{section}": {{{members(d)},',
                      text, count=1)

    put_first("radar", {"ip": "127.0.0.1", "port": sim_port})
    put_first("server", {"mode": mode, "port": port, **(server or {})})
    if scan:
        put_first("scan", scan)
    text = text.replace("\n{", "\n{" + members({"status": {"port": 0}, **(top or {})}) + ",", 1)
    return text


class SimulatedLine:
    """One conveyor: the simulator (started at once) and the service (started by launch, again
    after a stop) in `folder`."""

    def __init__(self, folder, sim_bin, measure_bin, sim_args=(), sim_seconds=20):
        self.dir = pathlib.Path(folder)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.measure_bin = str(measure_bin)
        self.procs = []
        self.service = None
        self.out = None
        self.starts = 0
        self.port = None
        self.mode = None
        sim_out = self.dir / "sim.out"
        self.sim = self.spawn([str(sim_bin), "--port", "0", *sim_args], sim_out)
        m = wait_for(lambda: file_match(sim_out, r"listening on 127\.0\.0\.1:(\d+)"), sim_seconds)
        if not m:
            self.stop()
            raise AssertionError("simulator did not come up: " +
                                 sim_out.read_text(errors="replace"))
        self.sim_port = int(m.group(1))
        (self.dir / "config").mkdir(exist_ok=True)
        (self.dir / "config" / "speed.txt").write_bytes((EXAMPLES / "speed.txt").read_bytes())

    def spawn(self, argv, out):
        with open(out, "wb") as f:
            p = subprocess.Popen(argv, cwd=self.dir, stdout=f, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def launch(self, mode="tcp", server=None, scan=None, top=None, seconds=30):
        """Writes the configuration and starts the service; returns once it waits for
        commands (self.port is its port), raises with its console otherwise."""
        (self.dir / "config" / "config").write_text(
            service_config(self.sim_port, mode, 0, server, scan, top), encoding="utf-8")
        self.out = self.dir / f"out{self.starts}.txt"
        self.starts += 1
        self.service = self.spawn([self.measure_bin], self.out)
        tag = "HTTP" if mode == "http" else "TCP"
        m = wait_for(lambda: file_match(self.out, r"\[%s\] 实际监听端口: (\d+)[\s\S]*初始化完成" % tag),
                     seconds)
        if not m:
            self.service.kill()
            self.service.wait()
            raise AssertionError("service did not come up: " + self.console())
        self.port = int(m.group(1))
        self.mode = mode
        return self

    def console(self):
        """The service's console of its latest start."""
        if self.out is None or not self.out.exists():
            return ""
        return self.out.read_text(encoding="utf-8", errors="replace")

    def stop_service(self, sig=signal.SIGTERM, seconds=30):
        """Sends `sig` to the service and returns its exit code."""
        self.service.send_signal(sig)
        return self.service.wait(seconds)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
