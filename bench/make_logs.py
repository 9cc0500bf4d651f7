"""Writes a data folder of recorded sessions: SESSIONS logs holding N events in
all (session starts, prompts, tool activity, task lists, subagents, spawns,
waits), about 300 bytes a line.

Usage: make_logs.py DATA_DIR [N] [SESSIONS]"""
import json, os, random, sys

random.seed(11)
data = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 500000
count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
ALPHA = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
WORDS = ("the build failed on step three while reading configuration files from the "
         "repository root and the tests é ü 日本").split()

def ulid(t):
    head = "".join(ALPHA[(t >> (45 - 5 * k)) & 31] for k in range(10))
    return head + "".join(random.choice(ALPHA) for _ in range(16))

def words(k):
    return " ".join(random.choice(WORDS) for _ in range(k))

events = os.path.join(data, "events")
os.makedirs(events, exist_ok=True)
base = 1_767_225_600_000  # 2026-01-01
per = n // count
for s in range(count):
    sid = f"{s:08x}-{random.getrandbits(32):08x}"
    node = f"claude-code:{sid}"
    src = {"provider": "claude-code", "adapter": "claude-code@1"}
    t = base + s * 60_000
    with open(os.path.join(events, f"claude-code-{sid}.jsonl"), "w") as f:
        agents = []
        for i in range(per):
            t += random.randint(50, 4000)
            ts = "%s.%03dZ" % (__import__("time").strftime("%Y-%m-%dT%H:%M:%S", __import__("time").gmtime(t // 1000)), t % 1000)
            env = {"v": 1, "id": ulid(t), "ts": ts, "type": "", "node": node, "source": src}
            r = random.random()
            if i == 0:
                env["type"] = "session.started"
                env["trace"] = {"traceparent": "00-%032x-%016x-01" % (random.getrandbits(128), random.getrandbits(64))}
                env["data"] = {"cwd": "/home/dev/src/project-%d" % s, "source": "startup",
                               "transcript_path": "/home/dev/.claude/projects/p/%s.jsonl" % sid,
                               "process": "4242@1767225600000000"}
            elif r < 0.35:
                env["type"] = "activity"
                env["node"] = random.choice(agents) if agents and random.random() < 0.3 else node
                env["data"] = {"tool": random.choice(["Bash", "Read", "Edit", "Grep"]), "label": words(6)}
            elif r < 0.65:
                env["type"] = "status"
                env["data"] = {"state": random.choice(["working", "idle", "input_required"]), "summary": words(8)}
            elif r < 0.75:
                env["type"] = "tasks.updated"
                env["data"] = {"items": [{"id": str(k), "text": words(5),
                                          "status": random.choice(["pending", "in_progress", "completed"])}
                                         for k in range(random.randint(1, 4))]}
            elif r < 0.82:
                call = "toolu_%d_%d" % (s, i)
                env["type"] = "spawn.requested"
                env["data"] = {"call_id": call, "kind": "agent", "agent_type": "Explore",
                               "purpose": words(5), "background": False}
            elif r < 0.88:
                agent = "%s/a%d" % (node, i)
                agents = (agents + [agent])[-8:]
                env["type"] = "agent.spawned"
                env["node"] = agent
                env["parent"] = node
                env["data"] = {"agent_type": "Explore"}
            elif r < 0.92 and agents:
                env["type"] = "agent.finished"
                env["node"] = agents.pop(0)
                env["data"] = {"status": "completed"}
            else:
                env["type"] = "message.sent"
                env["data"] = {"message_id": "m%d" % i, "to": node, "summary": words(7)}
            f.write(json.dumps(env, ensure_ascii=False, separators=(",", ":")) + "\n")
