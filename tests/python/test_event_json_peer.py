"""Event JSON checked against Python's json module as an independent peer.

Python builds random events (texts with controls, quotes, non-ASCII; numbers at their limits),
writes the expected compact text itself, and hands the peer program a rearranged form of each
(keys shuffled, ASCII escapes, whitespace, unknown members, other UUID and offset forms). The peer
must print exactly Python's compact text, and a value form equal to the sorted one.
"""

import datetime
import json
import os
import random
import subprocess
import unittest
import uuid

PEER = os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "tests", "events", "event_json_peer")

ALPHABET = ["a", "Z", "0", " ", '"', "\\", "/", "\n", "\t", "\r", "\b", "\f", "\x00", "\x01", "\x1b",
            "\x1f", "\x7f", "é", "ß", "€", "😀", "\u2028", "{", "}", ":", ","]


def rand_text(rng, max_len=12):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(max_len)))


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def rand_u64(rng):
    return rng.choice([0, 1, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, rng.randrange(2**64)])


def rand_opt(rng, make):
    return None if rng.random() < 0.4 else make()


def rand_message(rng):
    choice = rng.randrange(5)
    if choice == 0:
        return {"System": rand_text(rng)}
    if choice == 1:
        return {"User": rand_text(rng)}
    if choice == 2:
        parts = []
        for _ in range(rng.randrange(3)):
            if rng.random() < 0.5:
                parts.append({"Text": rand_text(rng)})
            else:
                parts.append({"ImageBase64": {"media_type": rand_text(rng), "data": rand_text(rng)}})
        return {"UserMultimodal": {"parts": parts}}
    if choice == 3:
        calls = [{"id": rand_text(rng), "name": rand_text(rng), "arguments": json.dumps({"k": rand_text(rng)})}
                 for _ in range(rng.randrange(3))]
        return {"Assistant": {"content": rand_opt(rng, lambda: rand_text(rng)), "tool_calls": calls}}
    return {"ToolResult": {"tool_call_id": rand_text(rng), "content": rand_text(rng)}}


def rand_kind(rng):
    """(name, payload) with the payload's members in declaration order."""
    t = lambda: rand_text(rng)
    makers = [
        lambda: ("UserMessageReceived", {"content": rand_message(rng), "connector": t()}),
        lambda: ("LlmCallCompleted", {
            "response_message": rand_opt(rng, lambda: rand_message(rng)),
            "has_tool_calls": rng.random() < 0.5,
            "usage": rand_opt(rng, lambda: {"input_tokens": rng.randrange(2**32), "output_tokens": 2**32 - 1,
                                            "cached_input_tokens": 0, "cache_creation_tokens": rng.randrange(9)}),
            "content_preview": rand_opt(rng, t)}),
        lambda: ("ToolCallCompleted", {"call_id": t(), "result": t(), "result_preview": t(),
                                       "is_error": rng.random() < 0.5, "duration_ms": rand_u64(rng),
                                       "replayed": rng.random() < 0.5}),
        lambda: ("ApprovalDenied", {"approval_id": t(), "stream_id": t(), "decided_by": t(),
                                    "reason": rand_opt(rng, t)}),
        lambda: ("OutputResolved", {"chosen_step": t(), "via": rng.choice([
            {"form": "step"}, {"form": "any_of", "skipped": [t() for _ in range(rng.randrange(3))]}])}),
        lambda: ("MemoryWritten", {"key": t(), "value": t(), "previous_value_seq": rand_opt(rng, lambda: rand_u64(rng))}),
        lambda: ("ContextCompacted", {"replaces_seq_range": [rand_u64(rng), rand_u64(rng)], "summary": t(),
                                      "bytes_saved": rng.choice([-2**63, -1, 0, 2**63 - 1, rng.randrange(-999, 999)])}),
        lambda: ("ShellSessionStarted", {"stream_id": t(), "pid": rng.choice([0, 2**32 - 1, rng.randrange(2**32)]),
                                         "shell_path": t()}),
        lambda: ("PipelineRequested", {"pipeline": t(), "inputs": {t(): t() for _ in range(rng.randrange(4))}}),
        lambda: ("PipelineCompleted", {"pipeline": t(), "success": rng.random() < 0.5,
                                       "final_output": rand_opt(rng, t), "error": rand_opt(rng, t)}),
        lambda: ("ResumeForked", {"parent_stream_id": t(), "parent_correlation_id": str(uuid.UUID(int=rng.getrandbits(128))),
                                  "fork_at_step": t()}),
        lambda: ("OutboundDispatched", {"sink": t(), "sink_type": t(), "status": rng.choice([0, 200, 65535]),
                                        "triggered_by": t()}),
    ]
    name, payload = rng.choice(makers)()
    if name == "PipelineRequested":  # the map is written in ascending byte order of its keys
        payload["inputs"] = dict(sorted(payload["inputs"].items(), key=lambda kv: kv[0].encode()))
    return name, payload


def timestamp_texts(rng):
    """The canonical "Z" text (0/3/6/9 fraction digits) and an equivalent text with an offset."""
    seconds = rng.randrange(86400, 253402300799 - 86400)  # offsets keep the local time in 0001..9999
    nanos = rng.choice([0, 120_000_000, 7_000_000, 123_400_000, 70_000, 123_456_700, rng.randrange(10**9)])
    base = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    if nanos == 0:
        frac = ""
    elif nanos % 1_000_000 == 0:
        frac = ".%03d" % (nanos // 1_000_000)
    elif nanos % 1000 == 0:
        frac = ".%06d" % (nanos // 1000)
    else:
        frac = ".%09d" % nanos
    canonical = base.strftime("%Y-%m-%dT%H:%M:%S") + frac + "Z"
    minutes = rng.choice([0, 60, -90, 330, -720])
    local = base + datetime.timedelta(minutes=minutes)
    sign = "+" if minutes >= 0 else "-"
    offset = "%s%02d:%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)
    other = local.strftime("%Y-%m-%d %H:%M:%S") + ".%09d" % nanos + offset
    return canonical, other


def shuffled(rng, obj):
    """The same JSON value with object members in random order and unknown members added."""
    if isinstance(obj, dict):
        items = [(k, shuffled(rng, v)) for k, v in obj.items()]
        rng.shuffle(items)
        return dict(items)
    if isinstance(obj, list):
        return [shuffled(rng, v) for v in obj]
    return obj


class EventJsonPeerTest(unittest.TestCase):
    def run_peer(self, lines):
        self.assertTrue(os.path.exists(PEER), PEER)
        out = subprocess.run([PEER], input="\n".join(lines) + "\n", capture_output=True, text=True,
                             encoding="utf-8", timeout=120, check=True).stdout
        return out.split("\n")

    def test_written_text_matches_python_json(self):
        rng = random.Random(20250301)
        inputs, expected_text, expected_value = [], [], []
        for _ in range(600):
            name, payload = rand_kind(rng)
            canonical_ts, other_ts = timestamp_texts(rng)
            event_id = uuid.UUID(int=rng.getrandbits(128))
            corr = rand_opt(rng, lambda: uuid.UUID(int=rng.getrandbits(128)))
            event = {"id": str(event_id), "stream_id": rand_text(rng), "sequence": rand_u64(rng),
                     "timestamp": canonical_ts, "kind": {"type": name, "data": payload},
                     "correlation_id": str(corr) if corr else None, "causation_id": None,
                     "source": rand_text(rng)}
            expected_text.append(compact(event))
            expected_value.append(json.dumps({"type": name, "data": payload}, ensure_ascii=False,
                                             separators=(",", ":"), sort_keys=True))
            # Another spelling of the same event.
            variant = shuffled(rng, event)
            variant["timestamp"] = other_ts
            variant["id"] = rng.choice([event_id.hex, "{%s}" % event_id, "urn:uuid:%s" % event_id,
                                        str(event_id).upper()])
            variant["extra"] = {"nested": [rand_text(rng), {"x": None}], "n": 1.5e300}
            if rng.random() < 0.5:
                variant["kind"] = {"data": variant["kind"]["data"], "type": name}
            text = json.dumps(variant, ensure_ascii=rng.random() < 0.5,
                              separators=rng.choice([(",", ":"), (", ", ": ")]))
            inputs.append(text)
        out = self.run_peer(inputs)
        for i, text in enumerate(inputs):
            self.assertEqual(out[2 * i], expected_text[i], text)
            self.assertEqual(out[2 * i + 1], expected_value[i], text)
            self.assertEqual(json.loads(out[2 * i]), json.loads(expected_text[i]))

    def test_canonical_text_is_a_fixed_point(self):
        rng = random.Random(7)
        lines = []
        for _ in range(200):
            name, payload = rand_kind(rng)
            ts, _ = timestamp_texts(rng)
            lines.append(compact({"id": str(uuid.UUID(int=rng.getrandbits(128))), "stream_id": rand_text(rng),
                                  "sequence": 0, "timestamp": ts, "kind": {"type": name, "data": payload},
                                  "correlation_id": None, "causation_id": None, "source": rand_text(rng)}))
        out = self.run_peer(lines)
        for i, line in enumerate(lines):
            self.assertEqual(out[2 * i], line)


if __name__ == "__main__":
    unittest.main()
