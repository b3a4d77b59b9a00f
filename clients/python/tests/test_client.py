"""The client against the real service and simulator; every reply is checked against the
protocol's reply schema."""

import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

import nerio2_client
from nerio2_client import Client, CommandError, quality_of
from service_procs import record_complete, wait_for

BOX = dict(l=400, w=300, h=250, max_per_layer=8)
# partial-stack: 29 boxes. The scene starts when the service connects; shifted by 4 s the stack
# reaches the scan plane about 7 s after the service's start and has left it 4 s later.
LATE_STACK = ("--scene", "partial-stack", "--clock-offset-ms", "-4000")
# What the result command adds to the reply that was sent.
QUALITY_KEYS = ("evidence", "quality", "flags")


@pytest.mark.parametrize("reply, want", [
    ({"code": 200, "message": "count done", "count": 3}, None),
    ({"code": 200, "message": "count done", "count": 3, "quality": "ok", "flags": []}, ("ok", [])),
    ({"message": "count done", "quality": "invalid", "flags": ["cut_at_end"]},
     ("invalid", ["cut_at_end"])),
    ({"message": "count done", "quality": "bad"}, None),
])
def test_quality_is_read_from_a_reply(reply, want):
    assert quality_of(reply) == want


@pytest.mark.parametrize("task_id, bad", [('a"b', '"'), ("a\\b", "\\"), ("a>b", ">"),
                                          ("a\nb", "\n")])
def test_task_ids_that_cannot_travel_unchanged_are_refused_before_sending(task_id, bad):
    with pytest.raises(ValueError) as e:
        Client(port=1).check(task_id)
    assert repr(bad) in str(e.value)


# Single-letter box options next to --help, --host and --http; an abbreviation is never taken.
@pytest.mark.parametrize("argv, want", [
    (["--port", "9601", "count", "--task-id", "S-0001", "--l", "400", "--w", "300", "--h", "250",
      "--max-per-layer", "8", "--scan-time", "12", "--wait"],
     dict(command="count", port=9601, l=400.0, w=300.0, h=250.0, max_per_layer=8, wait=True)),
    (["count", "--h", "250", "--w", "300", "--l", "400", "--max-per-layer", "1"],
     dict(command="count", h=250.0, http=False, host="127.0.0.1")),
    (["--http", "--host", "127.0.0.1", "result", "S-0001"],
     dict(command="result", http=True, task_id="S-0001")),
])
def test_command_line_options_are_taken_exactly(argv, want):
    args = vars(nerio2_client._parser().parse_args(argv))
    assert {k: args[k] for k in want} == want


@pytest.mark.parametrize("argv", [["--ho", "x", "status"], ["--po", "9601", "status"],
                                  ["check", "--task", "A"], ["count", "--max", "8", "--l", "1",
                                                             "--w", "1", "--h", "1"]])
def test_abbreviated_options_are_refused(argv, capsys):
    with pytest.raises(SystemExit) as e:
        nerio2_client._parser().parse_args(argv)
    assert e.value.code == 2
    assert "error:" in capsys.readouterr().err


def test_timed_count_result_is_pushed_and_can_be_fetched_again(service, reply_validator):
    svc = service("tcp", LATE_STACK)
    with Client(port=svc.port) as c:
        start = reply_validator(c.count("箱-A17", scan_time=10, **BOX))
        assert start == {"code": 200, "message": "scan start", "function": "count",
                         "task_id": "箱-A17", "scanTime": 10}
        active = reply_validator(c.status())["active"]
        assert active["function"] == "count" and active["task_id"] == "箱-A17"
        assert active["scan_time_s"] == 10
        # What the collection already tells; null until the collector first reports.
        assert "quality" in active
        assert active["quality"] is None or active["quality"]["provisional"] is True
        pushed = reply_validator(c.wait_result(timeout=40))
        assert pushed == {"code": 200, "message": "count done", "count": 29, "task_id": "箱-A17"}
        # The evidence, and the record once more, follow on a writer thread after the reply.
        evidence = svc.dir / reply_validator(c.result("箱-A17"))["evidence"]
        assert wait_for(lambda: record_complete(evidence), 20), "the record stays pending"
        fetched = reply_validator(c.result("箱-A17"))
        assert (svc.dir / fetched["evidence"]) == evidence
        # The result command adds the task's quality to the reply that was sent without it.
        assert {k: v for k, v in fetched.items() if k not in QUALITY_KEYS} == pushed
        # It is the task record's own, and the cloud itself gave no reason for doubt: a host too
        # busy to take the first scans at once may only note scans missing at the start.
        record = json.loads((evidence / "result.json").read_text(encoding="utf-8"))["quality"]
        assert quality_of(fetched) == (record["level"], [f["code"] for f in record["flags"]])
        assert set(quality_of(fetched)[1]) <= {"scans_missing"}, quality_of(fetched)
        assert (svc.dir / fetched["evidence"] / "count_layer.jpg").exists()
        last = reply_validator(c.status())["last_task"]
        assert last["task_id"] == "箱-A17" and last["result"] == pushed
        assert reply_validator(c.status())["active"] is None
    # A new process knows the task only from its result.json.
    svc.restart()
    with Client(port=svc.port) as c:
        assert reply_validator(c.status())["last_task"] is None
        assert reply_validator(c.result("箱-A17")) == fetched


def test_http_timed_check_result_is_fetched_with_result(service, reply_validator):
    svc = service("http", ("--scene", "check", "--clock-offset-ms", "-1000"))
    c = Client(port=svc.port, transport="http")
    reply_validator(c.check("B2", scan_time=6))
    with pytest.raises(CommandError) as e:
        c.result("B2")  # still running, and said so
    assert e.value.code == 202
    assert e.value.reply["message"] == "task running"
    reply_validator(e.value.reply)
    deadline = time.monotonic() + 40
    while True:
        try:
            got = reply_validator(c.result("B2"))
            break
        except CommandError as err:
            assert err.code == 202 and time.monotonic() < deadline, err.reply
            reply_validator(err.reply)
            time.sleep(0.3)
    assert got["message"] == "detect done" and got["task_id"] == "B2"
    # The start slice is the full box; on a loaded machine late scans shift its edge a little
    # (90.0 was seen), so "mostly full" is what is asserted.
    assert got["start"]["fill_pct"] > 85 and 40 < got["end"]["fill_pct"] < 60
    # The console got the same reply when the scan time ran out.
    line = "[HTTP] scanTime到时自动停止, 无连接可推送, 结果: "
    # Printed once the result is stored, so it can follow the reply that found it.
    assert wait_for(lambda: line in svc.console(), 10), svc.console()
    console = svc.console()
    printed = json.loads(console.split(line, 1)[1].splitlines()[0])
    assert printed == {k: v for k, v in got.items() if k not in QUALITY_KEYS}
    assert quality_of(got)[0] in ("ok", "uncertain", "invalid")


def test_errors_are_raised_with_the_reply(service, reply_validator):
    svc = service("tcp")
    with Client(port=svc.port) as c:
        with pytest.raises(CommandError) as e:
            c.result("never-ran")
        assert e.value.code == 404
        assert reply_validator(e.value.reply)["task_id"] == "never-ran"
        assert reply_validator(c.stop()) == {"code": 200, "message": "scan not running",
                                             "count": 0}
        with pytest.raises(CommandError) as e:
            c.count("bad", l=0, w=300, h=250, max_per_layer=8)
        assert e.value.code == 400 and "l" in e.value.message
        reply_validator(e.value.reply)
        v = reply_validator(c.version())
        s = reply_validator(c.status())
        assert s["version"] == v["version"] and s["driver_version"] == v["driver_version"]
        assert s["mode"] == "tcp" and s["lidar"]["connected"] is True
        assert s["lidar"]["address"].startswith("127.0.0.1:")


def test_command_line_prints_the_reply(service, reply_validator):
    svc = service("tcp")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(nerio2_client.__file__).parent))
    run = subprocess.run([sys.executable, "-m", "nerio2_client", "--port", str(svc.port),
                          "version"], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert reply_validator(json.loads(run.stdout))["message"] == "version"
    run = subprocess.run([sys.executable, "-m", "nerio2_client", "--port", str(svc.port),
                          "result", "none"], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 1 and json.loads(run.stdout)["code"] == 404


def test_require_ok_fails_a_result_whose_quality_is_not_ok(service, reply_validator):
    svc = service("tcp", reply_quality=True)  # an empty belt: nothing to check
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(nerio2_client.__file__).parent))
    run = subprocess.run([sys.executable, "-m", "nerio2_client", "--port", str(svc.port),
                          "--require-ok", "check", "--task-id", "Q1", "--scan-time", "1", "--wait"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 3, run.stdout + run.stderr
    done = reply_validator(json.loads(run.stdout.splitlines()[-1]))
    assert quality_of(done) == ("invalid", ["no_object"])
