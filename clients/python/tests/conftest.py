"""Starts nerio2_sim and nerio2_measure as processes on loopback for the client's tests.

The binaries come from NERIO2_MEASURE_BIN and NERIO2_SIM_BIN (set by CTest), the example
configuration from the repository."""

import pathlib
import signal
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parents[2] / "tests" / "support"))
from service_procs import SimulatedLine, program_or_skip, schema_check  # noqa: E402


class Service(SimulatedLine):
    """The simulator plus the service, in their own folder."""

    def __init__(self, tmp, sim_args, reply_quality=False):
        super().__init__(tmp, program_or_skip("NERIO2_SIM_BIN"),
                         program_or_skip("NERIO2_MEASURE_BIN"), sim_args,
                         sim_seconds=10)
        self.server = {"reply_quality": True} if reply_quality else None

    def restart(self):
        """Stops the service in order and starts it again in the same folder."""
        assert self.stop_service(signal.SIGTERM) == 0
        self.launch(self.mode, server=self.server)


@pytest.fixture
def service(tmp_path):
    started = []

    def start(mode="tcp", sim_args=("--scene", "empty"), reply_quality=False):
        s = Service(tmp_path / f"svc{len(started)}", list(sim_args), reply_quality)
        started.append(s)
        return s.launch(mode, server=s.server)

    for d in range(4):
        (tmp_path / f"svc{d}").mkdir()
    yield start
    for s in started:
        s.stop()


@pytest.fixture(scope="session")
def reply_validator():
    return schema_check("replies.schema.json")
