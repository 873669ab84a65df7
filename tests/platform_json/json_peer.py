"""Python's json module as an independent peer of the JSON reader and writers.

  json_peer.py generate SEED COUNT CASES   writes COUNT random JSON values, one per line
  json_peer.py mutate SEED COUNT OUT       writes COUNT mutated texts as "A <hex>" (Python reads
      it) or "R <hex>" (Python rejects it), leaving out texts on which Python is known to be
      more lenient (NaN and infinities, lone surrogates, numbers beyond the double range)
  json_peer.py check CASES COMPACT PRETTY  checks the lines written back by the C++ side:
      every compact line must be the value in the compact form (keys sorted by code point,
      which is UTF-8 byte order; raw UTF-8; the float layout below), every pretty block the
      two-space indented form, and both must read back equal.
Floats: Python's repr gives the shortest round-trip digits; only the layout is redone here.
"""
import json
import math
import random
import struct
import sys


def float_text(x):
    r = repr(x)
    neg = r.startswith("-")
    if neg:
        r = r[1:]
    mant, _, exp = r.partition("e")
    exp = int(exp) if exp else 0
    int_part, _, frac = mant.partition(".")
    digits = (int_part + frac).lstrip("0")
    if not digits:
        return ("-" if neg else "") + "0.0"
    # decimal exponent of the first significant digit
    lead = len(int_part.lstrip("0")) - 1 if int_part.strip("0") else -(len(frac) - len(frac.lstrip("0")) + 1)
    e = lead + exp
    digits = digits.rstrip("0") or "0"
    if -5 <= e <= 15:
        if e >= 0:
            ip = digits[: e + 1].ljust(e + 1, "0")
            fp = digits[e + 1 :] or "0"
        else:
            ip, fp = "0", "0" * (-e - 1) + digits
        out = ip + "." + fp
    else:
        out = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + ("-" if e < 0 else "+") + str(abs(e))
    return ("-" if neg else "") + out


def dumps(v, pretty, depth=0):
    """Our layout built from the stdlib's pieces: json.dumps for strings and integers, the float
    layout above, keys sorted by code point."""
    if isinstance(v, float):
        return float_text(v)
    if not isinstance(v, (list, dict)):
        return json.dumps(v, ensure_ascii=False)
    if not v:
        return "[]" if isinstance(v, list) else "{}"
    if isinstance(v, list):
        items = [dumps(e, pretty, depth + 1) for e in v]
        open_, close = "[", "]"
    else:
        items = [json.dumps(k, ensure_ascii=False) + (": " if pretty else ":") + dumps(v[k], pretty, depth + 1)
                 for k in sorted(v)]
        open_, close = "{", "}"
    if not pretty:
        return open_ + ",".join(items) + close
    inner = "\n" + "  " * (depth + 1)
    return open_ + inner + ("," + inner).join(items) + "\n" + "  " * depth + close


def random_float(rng):
    pick = rng.random()
    if pick < 0.3:
        while True:
            x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if math.isfinite(x):
                return x
    if pick < 0.6:
        return rng.choice([0.0, -0.0, 1e-5, 9.999999999999999e-06, 1e16, 9999999999999998.0, 5e-324,
                           1.7976931348623157e308, 0.1, 1.5, 100.0, 2.2250738585072014e-308, 1e15, 123.456])
    return rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)


def random_string(rng):
    out = []
    for _ in range(rng.randint(0, rng.choice([12, 40]))):
        pick = rng.random()
        if pick < 0.4:
            out.append(chr(rng.randint(0x20, 0x7E)))
        elif pick < 0.55:
            out.append(chr(rng.randint(0, 0x1F)))
        elif pick < 0.65:
            out.append(rng.choice(['"', "\\", "/", "\x7f"]))
        elif pick < 0.8:
            out.append(chr(rng.randint(0x80, 0xD7FF)))
        elif pick < 0.9:
            out.append(chr(rng.randint(0xE000, 0xFFFF)))
        else:
            out.append(chr(rng.randint(0x10000, 0x10FFFF)))
    return "".join(out)


def random_value(rng, depth=0):
    pick = rng.random() if depth < 4 else rng.random() * 0.7
    if pick < 0.1:
        return rng.choice([None, True, False])
    if pick < 0.25:
        return rng.choice([rng.randint(0, 2**64 - 1), rng.randint(-(2**63), -1), rng.randint(0, 1000), 0])
    if pick < 0.45:
        return random_float(rng)
    if pick < 0.7:
        return random_string(rng)
    if pick < 0.85:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


class Lenient(Exception):
    pass


def refuse_constant(name):
    raise Lenient(name)


def check_strict(v):
    if isinstance(v, float) and not math.isfinite(v):
        raise Lenient("range")
    if isinstance(v, str) and any(0xD800 <= ord(c) <= 0xDFFF for c in v):
        raise Lenient("surrogate")
    if isinstance(v, list):
        for e in v:
            check_strict(e)
    if isinstance(v, dict):
        for k, e in v.items():
            check_strict(k)
            check_strict(e)


def verdict(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return "R"
    try:
        check_strict(json.loads(text, parse_constant=refuse_constant))
        return "A"
    except Lenient:
        return None
    except (ValueError, RecursionError):
        return "R"


def mutate(rng, count, out):
    pool = list(b'{}[]:,"\\ 0123456789.eE+-tfnrulsx/') + [0x01, 0x0A, 0x09, 0x7F, 0xC3, 0xA9, 0xED, 0xFF]
    with open(out, "w") as f:
        written = 0
        while written < count:
            data = bytearray(json.dumps(random_value(rng), ensure_ascii=rng.random() < 0.5,
                                        indent=rng.choice([None, 1])).encode())
            for _ in range(rng.randint(1, 3)):
                i = rng.randint(0, len(data))
                op = rng.random()
                if op < 0.4:
                    data.insert(i, rng.choice(pool))
                elif op < 0.7 and i < len(data):
                    data[i] = rng.choice(pool)
                elif i < len(data):
                    del data[i]
            v = verdict(bytes(data))
            if v:
                f.write(v + " " + bytes(data).hex() + "\n")
                written += 1


def main():
    if sys.argv[1] == "mutate":
        mutate(random.Random(int(sys.argv[2])), int(sys.argv[3]), sys.argv[4])
        return 0
    if sys.argv[1] == "generate":
        rng = random.Random(int(sys.argv[2]))
        with open(sys.argv[4], "w", encoding="utf-8") as f:
            for _ in range(int(sys.argv[3])):
                # Input is written with escapes for everything non-ASCII, so the reader's escape
                # and surrogate-pair decoding is exercised too.
                f.write(json.dumps(random_value(rng), ensure_ascii=True) + "\n")
        return 0
    cases = open(sys.argv[2], encoding="utf-8").read().splitlines()
    compact = open(sys.argv[3], encoding="utf-8").read().split("\n")
    pretty = open(sys.argv[4], encoding="utf-8").read().split("\n\x00\n")
    bad = 0
    for i, line in enumerate(cases):
        v = json.loads(line)
        for form, got, want in (("compact", compact[i], dumps(v, False)), ("pretty", pretty[i], dumps(v, True))):
            if got != want or not same(json.loads(got), v):
                bad += 1
                if bad <= 5:
                    print(f"case {i} {form}:\n input {line}\n   got {got!r}\n  want {want!r}")
    print(f"{len(cases)} cases, {bad} mismatches")
    return 1 if bad else 0


sys.exit(main())
