"""Reads the process logger's text and JSON records back into dicts."""
import json
import shlex


def parse_text_record(line):
    """time=... level=INFO msg="a b" k=v -> {"time":..., "level":..., "msg":..., "k": "v"}."""
    if not line.startswith("time="):
        return None
    rec = {}
    try:
        parts = shlex.split(line, posix=True)
    except ValueError:
        return None
    for p in parts:
        if "=" in p:
            k, v = p.split("=", 1)
            rec[k] = v
    return rec


def records(lines):
    out = []
    for line in lines:
        line = line.strip()
        if line.startswith("{"):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        else:
            rec = parse_text_record(line)
            if rec is not None:
                out.append(rec)
    return out


def find(lines, msg):
    return [r for r in records(lines) if r.get("msg") == msg]
