"""Checks every reply that the end-to-end tests received (one JSON text a line in the files of
a folder) against the protocol's reply schema, and that the schemas themselves are valid.

usage: check_replies.py SCHEMA_DIR LOG_DIR"""

import collections
import json
import pathlib
import sys

import jsonschema


def main(schema_dir, log_dir):
    schema_dir, log_dir = pathlib.Path(schema_dir), pathlib.Path(log_dir)
    schemas = {}
    for name in ("commands.schema.json", "replies.schema.json"):
        schemas[name] = json.loads((schema_dir / name).read_text(encoding="utf-8"))
        jsonschema.Draft202012Validator.check_schema(schemas[name])
    replies = jsonschema.Draft202012Validator(schemas["replies.schema.json"])
    seen = collections.Counter()
    bad = 0
    for log in sorted(log_dir.glob("*.log")):
        for n, line in enumerate(log.read_bytes().split(b"\n"), 1):
            if not line:
                continue
            where = f"{log.name}:{n}"
            try:
                reply = json.loads(line.decode("utf-8"))
            except ValueError as e:
                print(f"{where}: not JSON ({e}): {line[:200]!r}")
                bad += 1
                continue
            errors = list(replies.iter_errors(reply))
            if errors:
                print(f"{where}: {line[:300].decode('utf-8', 'replace')}\n    "
                      + "; ".join(e.message[:200] for e in errors[:3]))
                bad += 1
                continue
            seen[reply.get("message")] += 1
    total = sum(seen.values()) + bad
    for message, n in sorted(seen.items(), key=lambda kv: -kv[1]):
        print(f"{n:6d}  {message}")
    if total == 0:
        print(f"no replies logged under {log_dir}: the end-to-end tests did not run")
        return 1
    print(f"{total} replies checked, {bad} not matching the schema")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
