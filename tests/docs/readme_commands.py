#!/usr/bin/env python3
"""Every command line that the code blocks of the README and of the pages under docs/ (and the
Python client's documentation) show, taken from the text itself: run against the simulator where this machine can run it, otherwise
(Windows, root, a real lidar or a whole build) checked as far as it can be: that it parses and
names programs, options, files, units and versions that exist. A command that no rule below
knows fails the test, so a documentation change cannot slip a command past it.

    readme_commands.py --build BUILD --source SRC (--group commands | --group demo | --group links)

"commands" runs everything but the demo script; "demo" runs scripts/demo.sh (a few seconds of
collection) and its --serve form; the Python examples run too. In a block that shows a session
("$ " before each command), only the "$ " lines are commands; the rest is their output. "links"
checks that every relative link of these pages leads to a file, and an anchor to a heading there,
that every page can be reached from the README, and that the constants a table of limits names
are defined in the files it names. Values that the commands cannot
keep on this machine are replaced: the port 9601 by the port of the service under test, a scan
time above 1 s by 1 s.
"""

import argparse
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from service_procs import SimulatedLine, record_complete, wait_for  # noqa: E402

SCAN_TIME_CAP_S = 1


def code_blocks(markdown):
    """(info word, text, first line number) of each fenced block."""
    out = []
    lines = markdown.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start = i + 1
        j = start
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        out.append((m.group(1), "\n".join(lines[start:j]), start + 1))
        i = j + 1
    return out


def pages(source):
    """(name relative to the source, text) of every page a reader is sent to."""
    paths = [source / "README.md", source / "sim" / "README.md"]
    paths += sorted((source / "docs").rglob("*.md"))
    return [(p.relative_to(source).as_posix(), p.read_text(encoding="utf-8")) for p in paths]


def session_lines(text):
    """The commands of a block that shows a session: the "$ " lines with their continuations."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            i += 1
            continue
        cmd = lines[i][2:]
        while cmd.endswith("\\") and i + 1 < len(lines):
            i += 1
            cmd = cmd[:-1] + " " + lines[i].strip()
        out.append(re.sub(r"\s+", " ", cmd).strip())
        i += 1
    return out


def command_lines(text):
    """Lines of a shell block: continuations joined, trailing remarks ("  # ..." or "  (...)")
    dropped, blank lines skipped."""
    joined = re.sub(r"\\\n\s*", " ", text)
    out = []
    for line in joined.split("\n"):
        line = re.sub(r"\s{2,}(#|\().*$", "", line).strip()
        if line:
            out.append(line)
    return out


def client_doc_lines(source):
    """The command lines of the client module's documentation."""
    path = source / "clients" / "python" / "nerio2_client.py"
    text = path.read_text(encoding="utf-8")
    doc = re.match(r'\s*"""(.*?)"""', text, re.S).group(1)
    return [l.strip() for l in doc.split("\n") if l.strip().startswith("python3 -m nerio2_client")]


class Failures:
    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def add(self, where, line, why):
        with self.lock:
            self.items.append(f"{where}: {line}\n    {why}")


class Services:
    """Two simulators and the service twice, in TCP and in HTTP mode, each in its own folder."""

    def __init__(self, build, source, root):
        self.build, self.source, self.root = build, source, root
        self.lines = {}
        self.ports = {}
        self.dirs = {}
        self.errors = {}
        threads = [threading.Thread(target=self._up, args=(m,)) for m in ("tcp", "http")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for m in ("tcp", "http"):
            if m not in self.ports:
                self.stop()
                raise RuntimeError(f"the {m} service did not come up: {self.errors.get(m)}")

    def _up(self, mode):
        try:
            # The stack stands under the scan plane (it crawls at 1 mm/s from the middle of its
            # passage), so that every collection of any length has points.
            line = SimulatedLine(self.root / f"svc_{mode}", self.build / "sim" / "nerio2_sim",
                                 self.build / "app" / "nerio2_measure",
                                 ["--scene", "full-stack", "--speed", "1",
                                  "--clock-offset-ms", "1000000"])
            self.lines[mode] = line
            # Recorded, so that the recording the README analyses again exists.
            line.launch(mode, scan={"record": True})
        except AssertionError as e:
            self.errors[mode] = str(e)
            return
        self.ports[mode] = line.port
        self.dirs[mode] = line.dir

    def task_dir(self, mode, task_id, seconds=15):
        """The complete task folder of `task_id` (waits for its writer)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            found = sorted(p for p in (self.dirs[mode] / "data").glob(f"*/*_{task_id}")
                           if record_complete(p))
            if found:
                return found[-1]
            time.sleep(0.05)
        return None

    def share_results(self):
        """The HTTP service finds the TCP service's tasks as if it had run them itself."""
        for src in (self.dirs["tcp"] / "data").glob("*/*_*"):
            if src.name.endswith(".incomplete") or not record_complete(src):
                continue
            dst = self.dirs["http"] / "data" / src.parent.name / src.name
            if not dst.exists():
                # The writer replaces result.json through a part file that it renames: let a
                # rewrite end, and never copy a part file that may be gone a moment later.
                wait_for(lambda: not list(src.glob(".*.part")), 5)
                shutil.copytree(src, dst, ignore=shutil.ignore_patterns(".*.part"))

    def stop(self):
        for line in self.lines.values():
            line.stop()


class Checker:
    def __init__(self, build, source, root, failures):
        self.build, self.source, self.root, self.failures = build, source, root, failures
        self._services = None
        self.version = self._version()
        self.fixture = None

    def _version(self):
        out = subprocess.run([str(self.build / "app" / "nerio2_measure"), "--version"],
                             capture_output=True, text=True, timeout=30).stdout
        return re.match(r"nerio2_measure (\S+)", out).group(1)

    def services(self):
        if self._services is None:
            self._services = Services(self.build, self.source, self.root)
        return self._services

    # -- the rules: (pattern, method); the first match decides -----------------------------
    def rules(self):
        return [
            (r"^bash scripts/test\.sh( |$)", self.script_parses),
            (r"^bash scripts/demo\.sh( |$)", self.demo_elsewhere),
            (r"^(\S+=\S+ )*python3 -m nerio2_client ", self.client),
            (r"^(build/tools/)?nerio2_analyze ", self.analyze),
            (r"^(mkdir|cp|sed|diff) ", self.in_analyze_folder),
            (r"^cmake -S \. -B ", self.cmake_configure),
            (r"^cmake --build ", self.shell_parses_and_generators),
            (r"^cd /d ", self.windows_folder),
            (r"^nerio2_measure\.exe ", self.measure_options),
            (r"^sc (start|query|stop) ", self.windows_service_name),
            (r"^sudo apt install \./", self.deb_name),
            (r"^sudoedit /etc/nerio2/", self.deb_config_path),
            (r"^(sudo )?systemctl \w+ \S+$|^journalctl -u \S+", self.unit_exists),
            (r"^sudo usermod -aG \S+ \S+$", self.group_exists),
        ]

    def check(self, where, line):
        for pattern, method in self.rules():
            if re.search(pattern, line):
                try:
                    method(line)
                except Exception as e:  # a failed check, or a command that would not run
                    self.failures.add(where, line, f"{type(e).__name__}: {e}")
                return
        self.failures.add(where, line, "no rule of this test knows this command: add one")

    # -- commands that run ------------------------------------------------------------------
    def client(self, line):
        words = shlex.split(line)
        env = dict(os.environ)
        while "=" in words[0]:
            k, v = words.pop(0).split("=", 1)
            env[k] = v
        if "PYTHONPATH" not in line:
            env["PYTHONPATH"] = str(self.source / "clients" / "python")
        svc = self.services()
        mode = "http" if "--http" in words else "tcp"
        words = self._replace_values(words, svc.ports[mode])
        if mode == "http":
            if "result" in words:  # its task folder, once written
                svc.task_dir("tcp", words[words.index("result") + 1])
            svc.share_results()
        run = subprocess.run(words, cwd=self.source, env=env, capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 0, f"exit {run.returncode}: {run.stdout}{run.stderr}"
        replies = [json.loads(l) for l in run.stdout.splitlines() if l.strip()]
        assert replies, "no reply printed"
        for r in replies:
            assert r.get("code") == 200, f"reply {r}"
        if "--wait" in words:
            assert len(replies) == 2, f"--wait printed {len(replies)} replies"

    @staticmethod
    def _replace_values(words, port):
        out = list(words)
        for i, w in enumerate(out[:-1]):
            if w == "--port":
                assert out[i + 1] == "9601", f"documented port {out[i + 1]}, expected 9601"
                out[i + 1] = str(port)
            if w == "--scan-time" and float(out[i + 1]) > SCAN_TIME_CAP_S:
                out[i + 1] = str(SCAN_TIME_CAP_S)
        return out

    def analyze(self, line):
        folder = self._analyze_fixture()
        words = shlex.split(line)
        words[0] = str(self.build / "tools" / "nerio2_analyze")
        run = subprocess.run(words, cwd=folder, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, f"exit {run.returncode}: {run.stdout[-2000:]}{run.stderr}"
        out = words[words.index("--out") + 1]
        assert list((folder / out).rglob("result.json")), f"no result.json under {out}"

    def in_analyze_folder(self, line):
        """The shell steps of a tuning session, in the folder its analyze lines run in."""
        run = subprocess.run(["bash", "-c", line], cwd=self._analyze_fixture(),
                             capture_output=True, text=True, timeout=60)
        ok = (0, 1) if line.startswith("diff ") else (0,)  # diff: 1 is "they differ"
        assert run.returncode in ok, f"exit {run.returncode}: {run.stdout[-2000:]}{run.stderr}"

    def _analyze_fixture(self):
        """A working folder with the files that the README's analyze lines name, taken from a
        count and a check of the service under test."""
        if self.fixture:
            return self.fixture
        assert self.fixture is None, "the fixture could not be made (see the first analyze line)"
        self.fixture = False
        svc = self.services()
        with socket.create_connection(("127.0.0.1", svc.ports["tcp"]), timeout=30) as s:
            for cmd in ('{"function":"count","scan":"start","task_id":"FIX-C","l":400,"w":300,'
                        '"h":250,"maxPerLayer":8}', '{"function":"count","scan":"stop"}',
                        '{"function":"check","scan":"start","task_id":"FIX-K"}',
                        '{"function":"check","scan":"stop"}'):
                s.sendall(cmd.encode() + b">")
                buf = b""
                while b">" not in buf:
                    chunk = s.recv(65536)
                    assert chunk, "the service closed the connection"
                    buf += chunk
                if '"scan":"start"' in cmd:
                    time.sleep(0.5)  # points to analyse
        count = svc.task_dir("tcp", "FIX-C")
        check = svc.task_dir("tcp", "FIX-K")
        assert count and check, "the fixture tasks wrote no folders"
        f = self.root / "analyze"
        a17 = f / "data" / "20240131" / "083015_A17"
        a17.mkdir(parents=True)
        for name in ("count_data.pcd", "lidar_raw.n2rec"):
            shutil.copy(count / name, a17 / name)
        check_dir = f / "data" / "20240131" / "090000_"
        check_dir.mkdir(parents=True)
        shutil.copy(check / "lidar_data.pcd", check_dir / "lidar_data.pcd")
        (f / "config").mkdir()
        shutil.copy(svc.dirs["tcp"] / "config" / "config", f / "config" / "config")
        shutil.copy(self.source / "examples" / "config" / "config", f / "my_config")
        self.fixture = f
        return f

    # -- commands checked without running ---------------------------------------------------
    def script_parses(self, line):
        script = self.source / shlex.split(line)[1]
        run = subprocess.run(["bash", "-n", str(script)], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr

    def demo_elsewhere(self, line):
        # Run by the "demo" group (it takes the length of a collection); here it must parse.
        self.script_parses(line)

    def cmake_configure(self, line):
        words = shlex.split(line)
        cmakelists = (self.source / "CMakeLists.txt").read_text(encoding="utf-8")
        for w in words:
            m = re.match(r"-D(\w+)=(.*)", w)
            if not m:
                continue
            name, value = m.groups()
            if name == "CMAKE_TOOLCHAIN_FILE":
                assert (self.source / value).is_file(), f"{value} does not exist"
            elif name.startswith("NERIO2_"):
                assert re.search(r"option\(" + name + r"\b", cmakelists), f"no option {name}"
            else:
                assert name.startswith("CMAKE_"), f"unknown cache variable {name}"

    def shell_parses_and_generators(self, line):
        run = subprocess.run(["bash", "-n", "-c", line], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        packaging = "".join(p.read_text(encoding="utf-8")
                            for p in (self.source / "cmake").glob("packaging*.cmake"))
        for g in re.findall(r"cpack -G (\w+)", line):
            assert re.search(r"CPACK_GENERATOR " + g + r"\b|CPACK_" + g + "_", packaging), \
                f"CPack generator {g} is not configured"

    def windows_folder(self, line):
        self._zip_folder_names(line)

    def _zip_folder_names(self, line):
        names = re.findall(r"nerio2_measure-([^-\\\s]+)-win64", line)
        assert names, "no package folder named"
        for v in names:
            assert v == self.version, f"folder of version {v}, the build is {self.version}"

    def measure_options(self, line):
        """Windows-only actions: the native program must take the same command line (it then
        says that services are Windows only, exit 1), never refuse it as a usage error."""
        if "win64" in line:
            self._zip_folder_names(line)
        words = shlex.split(line.replace("\\", "\\\\"))
        run = subprocess.run([str(self.build / "app" / "nerio2_measure")] + words[1:],
                             capture_output=True, text=True, timeout=30, cwd=self.root)
        assert run.returncode != 2, f"usage error: {run.stderr}"
        assert "unknown option" not in run.stderr and "needs a value" not in run.stderr, run.stderr

    def windows_service_name(self, line):
        name = shlex.split(line)[2]
        usage = subprocess.run([str(self.build / "app" / "nerio2_measure"), "--help"],
                               capture_output=True, text=True, timeout=30).stdout
        m = re.search(r"--service-name NAME .*\(default (\S+)\)", usage)
        assert m and m.group(1) == name, f"the default service name is not {name}"

    def deb_name(self, line):
        deb = re.search(r"\./(\S+\.deb)", line).group(1)
        cmake = (self.source / "cmake" / "packaging-deb.cmake").read_text(encoding="utf-8")
        pkg = re.search(r"CPACK_PACKAGE_NAME ([\w.+-]+)", cmake).group(1)
        assert "CPACK_DEBIAN_FILE_NAME DEB-DEFAULT" in cmake, "the .deb name is not CPack's default"
        want = f"{pkg}_{self.version}_amd64.deb"
        assert deb == want, f"the package is built as {want}"

    def deb_config_path(self, line):
        path = shlex.split(line)[1]
        cmake = (self.source / "cmake" / "packaging-deb.cmake").read_text(encoding="utf-8")
        folder, name = path.rsplit("/", 1)
        m = re.search(r"install\(FILES ([^)]*)DESTINATION " + re.escape(folder) + r"[\s)]", cmake, re.S)
        assert m, f"nothing is installed into {folder}"
        assert re.search(r"/" + re.escape(name) + r"\b", m.group(1)), f"{path} is not installed"

    def unit_exists(self, line):
        words = shlex.split(line)
        unit = words[words.index("-u") + 1] if "-u" in words else words[-1]
        assert (self.source / "packaging" / "linux" / f"{unit}.service").is_file(), \
            f"no unit {unit}.service"

    def group_exists(self, line):
        group = shlex.split(line)[3]
        users = (self.source / "packaging" / "linux" / "nerio2.sysusers").read_text()
        assert re.search(r"^[ug] " + re.escape(group) + r"\b", users, re.M), \
            f"the package makes no group {group}"

    def close(self):
        if self._services:
            self._services.stop()


def run_python_blocks(name, markdown, checker, failures):
    """Python examples run against the TCP service, with its port and scan times cut short."""
    for info, text, line in code_blocks(markdown):
        if info != "python":
            continue
        where = f"{name}:{line}"
        try:
            compile(text, where, "exec")
        except SyntaxError as e:
            failures.add(where, "python block", str(e))
            continue
        try:
            port = checker.services().ports["tcp"]
        except Exception as e:
            failures.add(where, "python block", f"no service: {e}")
            continue
        code = text.replace("9601", str(port))
        code = re.sub(r'("scanTime":|scan_time=)(\d+)',
                      lambda m: m.group(1) + str(min(int(m.group(2)), SCAN_TIME_CAP_S)), code)
        env = dict(os.environ, PYTHONPATH=str(checker.source / "clients" / "python"))
        run = subprocess.run([sys.executable, "-c", code], cwd=checker.root, env=env,
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            failures.add(where, "python block", f"exit {run.returncode}: {run.stderr[-1500:]}")
        elif not run.stdout.strip():
            failures.add(where, "python block", "printed nothing")


def check_other_blocks(name, markdown, failures):
    """JSON examples must parse (a fragment as an object's body)."""
    for info, text, line in code_blocks(markdown):
        where = f"{name}:{line}"
        if info == "json":
            try:
                json.loads(text)
            except ValueError:
                try:
                    json.loads("{" + text + "}")
                except ValueError as e:
                    failures.add(where, "json block", str(e))


def page_commands(name, markdown):
    out = []
    for info, text, line in code_blocks(markdown):
        if info in ("", "sh", "bash", "console"):
            session = re.search(r"^\$ ", text, re.M)
            for c in session_lines(text) if session else command_lines(text):
                out.append((f"{name}:{line}", c))
    return out


def heading_anchors(markdown):
    """The anchors a Markdown renderer gives the headings of a page (GitHub's rule)."""
    seen = {}
    out = set()
    in_block = False
    for l in markdown.split("\n"):
        if l.startswith("```"):
            in_block = not in_block
        m = re.match(r"^#{1,6} +(.*?) *#*$", l)
        if in_block or not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def check_named_constants(source, failures):
    """A table after "named constants in `FILE`, ..." names only constants defined in those files,
    so that a constant that moves or goes away cannot leave its documented limit behind."""
    count = 0
    for name, markdown in pages(source):
        for m in re.finditer(r"named constants in ((?:`[^`]+`[,\s]*(?:and\s+)?)+)[^\n]*(?:\n(?!\s*\|)[^\n]*)*"
                             r"((?:\n\s*\|[^\n]*)+)", markdown):
            files = re.findall(r"`([^`]+)`", m.group(1))
            code = ""
            for f in files:
                path = source / f
                if not path.is_file():
                    failures.add(name, f, "a file of named constants that does not exist")
                    continue
                code += path.read_text(encoding="utf-8")
            for const in re.findall(r"`([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)`", m.group(2)):
                count += 1
                if not re.search(r"(constexpr|#define)[^;\n]*\b" + const + r"\b", code):
                    failures.add(name, const, "not defined in " + ", ".join(files))
    return count


def check_links(source, failures):
    """Every relative link of every page leads to a file, and its anchor to a heading there; every
    page can be reached from the README by following links."""
    texts = dict(pages(source))
    count = 0
    links = {}
    for name, markdown in texts.items():
        links[name] = set()
        prose = re.sub(r"^```.*?^```", "", markdown, flags=re.S | re.M)
        prose = re.sub(r"`[^`\n]*`", "", prose)
        for target in re.findall(r"\]\(([^)\s]+)\)", prose):
            if re.match(r"^[a-z]+:", target):
                continue
            count += 1
            path, _, anchor = target.partition("#")
            file = (source / name).parent / path if path else source / name
            rel = os.path.relpath(file, source).replace(os.sep, "/")
            links[name].add(rel)
            if not file.exists():
                failures.add(name, target, f"{rel} does not exist")
                continue
            if anchor:
                text = texts.get(rel)
                if text is None and file.suffix == ".md":
                    text = file.read_text(encoding="utf-8")
                if text is None or anchor not in heading_anchors(text):
                    failures.add(name, target, f"no heading #{anchor} in {rel}")
    seen, todo = set(), ["README.md"]
    while todo:
        page = todo.pop()
        if page not in seen:
            seen.add(page)
            todo += [l for l in links.get(page, ()) if l in texts]
    for name in texts:
        if name not in seen:
            failures.add(name, "(the page)", "no chain of links leads here from the README")
    return count


def run_demo(build, source, root, failures):
    """The demo and its --serve form on a view of the build tree (programs linked, demo/ of
    its own), and the exit code of a service that fails passed on."""
    def view_env(name):
        # Each run gets a view of its own: the demo starts by clearing its demo/ folder.
        view = root / name
        view.mkdir()
        for d in ("app", "sim", "tools"):
            (view / d).symlink_to(build / d)
        return dict(os.environ, NERIO2_DEMO_NO_BUILD="1", NERIO2_BUILD_DIR=str(view))

    def plain():
        env = view_env("plain")
        run = subprocess.run(["bash", "scripts/demo.sh"], cwd=source, env=env,
                             capture_output=True, text=True, timeout=120)
        where = "scripts/demo.sh"
        if run.returncode != 0:
            failures.add(where, "bash scripts/demo.sh", f"exit {run.returncode}: {run.stderr}")
            return
        result = run.stdout[run.stdout.find("==== demo result"):]
        m = re.search(r"检测完成: .*\n(.*)\n", result)
        first = m.group(1) if m else ""
        if not first.startswith("report (open this first): ") or \
                not pathlib.Path(first.split(": ", 1)[1]).is_file():
            failures.add(where, "bash scripts/demo.sh",
                         f"the result does not list report.html first:\n{result}")

    def serve():
        where = "scripts/demo.sh --serve"
        env = view_env("serve")
        p = subprocess.Popen(["bash", "scripts/demo.sh", "--serve"], cwd=source, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        lines = []
        try:
            for l in p.stdout:
                lines.append(l)
                if "Ctrl+C ends the demo" in l:
                    break
            text = "".join(lines)
            ports = re.findall(r"command server on 127\.0\.0\.1:(\d+)", text)
            url = re.search(r"dashboard at (http://\S+?/)", text)
            if not ports or not url or "count done" not in text or "detect done" not in text:
                failures.add(where, "bash scripts/demo.sh --serve", f"did not serve:\n{text}")
                return
            with urllib.request.urlopen(url.group(1) + "api/status", timeout=10) as r:
                if r.status != 200:
                    failures.add(where, "status page", f"HTTP {r.status}")
        finally:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGINT)  # the demo's own Ctrl+C handling
            try:
                rc = p.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                rc = p.wait()
        if rc != 130:
            failures.add(where, "Ctrl+C", f"exit {rc}, expected 130")

    def failing_service():
        # A service that ends at once with code 3 (as when its port is taken).
        fake = root / "fake_view"
        (fake / "app").mkdir(parents=True)
        (fake / "sim").symlink_to(build / "sim")
        prog = fake / "app" / "nerio2_measure"
        prog.write_text("#!/bin/sh\necho '[错误] 绑定端口 9601 失败!' >&2\nexit 3\n")
        prog.chmod(0o755)
        fenv = dict(os.environ, NERIO2_DEMO_NO_BUILD="1", NERIO2_BUILD_DIR=str(fake))
        for args in (["--serve"], []):
            run = subprocess.run(["bash", "scripts/demo.sh", *args], cwd=source, env=fenv,
                                 capture_output=True, text=True, timeout=60)
            if run.returncode != 3:
                failures.add("scripts/demo.sh " + " ".join(args), "a failing service",
                             f"exit {run.returncode}, expected the service's 3: {run.stderr}")

    threads = [threading.Thread(target=f) for f in (plain, serve, failing_service)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, type=pathlib.Path)
    ap.add_argument("--source", required=True, type=pathlib.Path)
    ap.add_argument("--group", choices=["commands", "demo", "links"], required=True)
    a = ap.parse_args()
    build, source = a.build.resolve(), a.source.resolve()
    docs = pages(source)
    failures = Failures()
    root = pathlib.Path(tempfile.mkdtemp(prefix="nerio2_docs_"))
    try:
        if a.group == "demo":
            run_demo(build, source, root, failures)
        elif a.group == "links":
            n = check_links(source, failures)
            assert n >= 10, f"only {n} links found: parser broken?"
            c = check_named_constants(source, failures)
            assert c >= 10, f"only {c} named constants found: parser broken?"
            print(f"{n} links and {c} named constants of {len(docs)} pages checked")
        else:
            commands = []
            for name, markdown in docs:
                check_other_blocks(name, markdown, failures)
                commands += page_commands(name, markdown)
            commands += [("clients/python/nerio2_client.py", c) for c in client_doc_lines(source)]
            assert len(commands) >= 10, f"only {len(commands)} command lines found: parser broken?"
            checker = Checker(build, source, root, failures)
            try:
                for where, line in commands:
                    checker.check(where, line)
                for name, markdown in docs:
                    run_python_blocks(name, markdown, checker, failures)
            finally:
                checker.close()
            print(f"{len(commands)} command lines of {len(docs)} pages checked")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    what = "links and named constants that lead nowhere" if a.group == "links" else \
        "documented commands that do not work as shown"
    if failures.items:
        print(what.capitalize() + ":\n" + "\n".join(failures.items))
        return 1
    print("none of the " + what)
    return 0


if __name__ == "__main__":
    sys.exit(main())
