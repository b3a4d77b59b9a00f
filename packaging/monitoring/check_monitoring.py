"""CI check of the monitoring files: promtool accepts the scrape configuration and the alert
rules, the dashboard is valid JSON of the shape Grafana imports, and every nerio2_* metric that
the rules and the dashboard use is one the service exports on /metrics."""

import json
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
PROMTOOL = sys.argv[1] if len(sys.argv) > 1 else "promtool"
# Metrics a newer service exports that this tree does not yet (none at present).
ANNOUNCED = set()


def fail(msg):
    print("monitoring check: " + msg)
    sys.exit(1)


for args in (["check", "config", str(HERE / "prometheus.yml")],
             ["check", "rules", str(HERE / "nerio2_alerts.yml")]):
    r = subprocess.run([PROMTOOL, *args], capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"promtool {' '.join(args)}:\n{r.stdout}{r.stderr}")

dash = json.loads((HERE / "nerio2_site_dashboard.json").read_text(encoding="utf-8"))
for key in ("title", "uid", "panels", "templating"):
    if key not in dash:
        fail(f"dashboard has no {key}")
ids = [p["id"] for p in dash["panels"]]
if len(ids) != len(set(ids)):
    fail("dashboard panel ids repeat")
exprs = []
for p in dash["panels"]:
    if not p.get("targets"):
        fail(f"panel {p.get('title')} has no query")
    for t in p["targets"]:
        if not t.get("expr"):
            fail(f"panel {p.get('title')} has an empty query")
        exprs.append(t["expr"])

source = (REPO / "app" / "status_http.cpp").read_text(encoding="utf-8")
exported = set(re.findall(r'"(nerio2_[a-z0-9_]+)', source)) | ANNOUNCED
text = "\n".join(exprs) + (HERE / "nerio2_alerts.yml").read_text(encoding="utf-8")
for name in sorted(set(re.findall(r"\bnerio2_[a-z0-9_]+", text))):
    base = re.sub(r"_(bucket|sum|count)$", "", name)
    if name.startswith("nerio2_from_files") or name in ("nerio2_alerts",):
        continue
    if name not in exported and base not in exported:
        fail(f"{name} is used but not exported on /metrics")
print(f"monitoring check: ok ({len(dash['panels'])} panels, {len(exprs)} queries)")
