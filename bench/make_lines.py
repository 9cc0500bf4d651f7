"""Writes N typical event lines (status, activity, session.started) to a file.

Usage: make_lines.py OUT [N] [ascii]  (ascii: leave out the non-ASCII words)"""
import json, random, sys

random.seed(7)
out, n = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200000
ALPHA = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
WORDS = "the build failed on step three while reading configuration files from the repository root é ü 日本".split()

def ulid():
    return "".join(random.choice(ALPHA) for _ in range(26))

def words(k):
    return " ".join(random.choice(WORDS) for _ in range(k))

if "ascii" in sys.argv[3:]:
    WORDS = [w for w in WORDS if w.isascii()]

sessions = [f"claude-code:{ulid().lower()}" for _ in range(50)]
with open(out, "w") as f:
    for i in range(n):
        node = random.choice(sessions)
        if random.random() < 0.3:
            node += "/agent-" + ulid()[:8]
        env = {"v": 1, "id": ulid(), "ts": f"2025-06-{1 + i % 28:02d}T12:{i % 60:02d}:{(i * 7) % 60:02d}.{i % 1000:03d}Z",
               "type": None, "node": node}
        r = random.random()
        if r < 0.45:
            env["type"] = "status"
            data = {"state": random.choice(["working", "idle", "input_required"]),
                    "summary": words(random.randint(5, 30))}
            if random.random() < 0.3:
                data["title"] = words(4)
            if random.random() < 0.2:
                data["turn_end"] = True
        elif r < 0.9:
            env["type"] = "activity"
            data = {"tool": random.choice(["Bash", "Read", "Edit", "Grep"]),
                    "label": words(random.randint(3, 25))}
            if random.random() < 0.3:
                data["may_ask"] = True
        else:
            env["type"] = "session.started"
            env["parent"] = random.choice(sessions)
            env["trace"] = {"traceparent": f"00-{ulid().lower()}abcdef-{ulid()[:16].lower()}-01"}
            data = {"cwd": "/Users/someone/src/project/" + ulid()[:6], "source": "startup",
                    "transcript_path": "/Users/someone/.claude/projects/x/" + ulid() + ".jsonl",
                    "process": f"{random.randint(100, 99999)}@1750000000{random.randint(0, 999999):06d}",
                    "ancestors": [f"{random.randint(1, 999)}@1749000000000000" for _ in range(random.randint(1, 4))]}
        env["source"] = {"provider": "claude-code", "adapter": "claude-code@1"}
        if random.random() < 0.2:
            data["meta"] = {"nested": {"list": [1, 2.5, None, True, {"k": words(2)}]}, "n": -3}
        env["data"] = data
        f.write(json.dumps(env, ensure_ascii=False, separators=(",", ":")) + "\n")
