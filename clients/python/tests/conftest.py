"""Starts nerio2_sim and nerio2_measure as processes on loopback for the client's tests.

The binaries come from NERIO2_MEASURE_BIN and NERIO2_SIM_BIN (set by CTest), the example
configuration from the repository."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
REPO = HERE.parents[2]
EXAMPLES = REPO / "examples" / "config"
SCHEMAS = REPO / "docs" / "protocol"


def _bin(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        pytest.skip(f"{name} is not set to a built program (run through CTest)")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, pattern, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if path.exists():
            m = re.search(pattern, path.read_text(errors="replace"))
            if m:
                return m
        time.sleep(0.05)
    return None


class Service:
    """The simulator plus the service in `mode`, in their own folder."""

    def __init__(self, tmp, mode, sim_args, reply_quality=False):
        self.dir = tmp
        self.reply_quality = reply_quality
        self.procs = []
        sim_out = tmp / "sim.out"
        self._start([_bin("NERIO2_SIM_BIN"), "--port", "0", *sim_args], sim_out)
        m = wait_for(sim_out, r"listening on 127\.0\.0\.1:(\d+)", 10)
        assert m, "simulator did not come up"
        self.sim_port = int(m.group(1))
        (tmp / "config").mkdir()
        (tmp / "config" / "speed.txt").write_bytes((EXAMPLES / "speed.txt").read_bytes())
        self.service = None
        self.starts = 0
        self._launch(mode)

    def _launch(self, mode):
        for _ in range(5):
            self.port = free_port()
            text = (EXAMPLES / "config").read_text(encoding="utf-8")
            # The first occurrence of a key is the one the service reads.
            text = re.sub(r'"radar"\s*:\s*\{',
                          f'"radar": {{"ip": "127.0.0.1", "port": {self.sim_port},', text, count=1)
            text = re.sub(r'"server"\s*:\s*\{',
                          f'"server": {{"mode": "{mode}", "port": {self.port},' +
                          (' "reply_quality": true,' if self.reply_quality else ''), text, count=1)
            # No status page: parallel test services would all want its port.
            text = text.replace("\n{", '\n{"status": {"port": 0},', 1)
            (self.dir / "config" / "config").write_text(text, encoding="utf-8")
            self.out = self.dir / f"out{self.starts}.txt"
            self.starts += 1
            self.service = self._start([_bin("NERIO2_MEASURE_BIN")], self.out, cwd=self.dir)
            if wait_for(self.out, "初始化完成", 30):
                self.mode = mode
                return
            self.service.kill()
            self.service.wait()
        raise AssertionError("service did not come up: " + self.out.read_text(errors="replace"))

    def restart(self):
        """Stops the service in order and starts it again in the same folder."""
        self.service.send_signal(signal.SIGTERM)
        assert self.service.wait(30) == 0
        self._launch(self.mode)

    def _start(self, argv, out, cwd=None):
        f = open(out, "wb")
        p = subprocess.Popen(argv, cwd=cwd or self.dir, stdout=f, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        f.close()
        self.procs.append(p)
        return p

    def console(self):
        return self.out.read_text(encoding="utf-8", errors="replace")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


@pytest.fixture
def service(tmp_path):
    started = []

    def start(mode="tcp", sim_args=("--scene", "empty"), reply_quality=False):
        s = Service(tmp_path / f"svc{len(started)}", mode, list(sim_args), reply_quality)
        started.append(s)
        return s

    for d in range(4):
        (tmp_path / f"svc{d}").mkdir()
    yield start
    for s in started:
        s.stop()


@pytest.fixture(scope="session")
def reply_validator():
    import json
    import jsonschema
    schema = json.loads((SCHEMAS / "replies.schema.json").read_text(encoding="utf-8"))
    v = jsonschema.Draft202012Validator(schema)

    def check(reply):
        errors = sorted(v.iter_errors(reply), key=str)
        assert not errors, f"{reply} does not match the reply schema: {errors[0].message}"
        return reply

    return check
