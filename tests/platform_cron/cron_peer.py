"""Independent next-fire search for the cron schedule test, on Python's zoneinfo.

Reads JSON lines {"zone", "expr", "after"} (after in Unix seconds) and prints, per line, the Unix
seconds of the first occurrence strictly after `after`, or null. Fields: numbers, `*`, `a-b`,
steps, lists, `L` in day of month; five fields (seconds 0) or six (seconds first). A local time
skipped by a DST change does not occur; a repeated one occurs at its earlier instant.
"""

import calendar
import datetime
import json
import sys
import zoneinfo

UTC = datetime.timezone.utc


def field(text, lo, hi):
    values, last = set(), False
    for part in text.split(","):
        step = 1
        if "/" in part:
            part, s = part.split("/")
            step = int(s)
        if part == "L":
            last = True
            continue
        if part in ("*", "?"):
            a, b = lo, hi
        elif "-" in part:
            a, b = map(int, part.split("-"))
        else:
            a = int(part)
            b = hi if step != 1 else a
        values.update(range(a, b + 1, step))
    return values, last


def next_fire(zone, expr, after):
    f = expr.split()
    if len(f) == 5:
        f = ["0"] + f
    secs, _ = field(f[0], 0, 59)
    mins, _ = field(f[1], 0, 59)
    hours, _ = field(f[2], 0, 23)
    doms, dom_last = field(f[3], 1, 31)
    months, _ = field(f[4], 1, 12)
    dows, _ = field(f[5], 0, 7)
    dows = {d % 7 for d in dows}
    dom_wild, dow_wild = f[3] in ("*", "?"), f[5] in ("*", "?")
    tz = zoneinfo.ZoneInfo(zone)
    start = datetime.datetime.fromtimestamp(after + 1, tz)
    day = start.date()
    for _ in range(366 * 12):
        last = calendar.monthrange(day.year, day.month)[1]
        dom_ok = day.day in doms or (dom_last and day.day == last)
        dow_ok = (day.weekday() + 1) % 7 in dows
        if dom_wild and dow_wild:
            ok = True
        elif dom_wild:
            ok = dow_ok
        elif dow_wild:
            ok = dom_ok
        else:
            ok = dom_ok or dow_ok
        if ok and day.month in months:
            for h in sorted(hours):
                for m in sorted(mins):
                    for s in sorted(secs):
                        local = datetime.datetime(day.year, day.month, day.day, h, m, s, tzinfo=tz, fold=0)
                        t = int(local.timestamp())
                        back = datetime.datetime.fromtimestamp(t, tz)
                        if back.replace(tzinfo=None) != local.replace(tzinfo=None):
                            continue  # skipped by a DST change
                        if t > after:
                            return t
        day += datetime.timedelta(days=1)
    return None


for line in sys.stdin:
    case = json.loads(line)
    print(json.dumps(next_fire(case["zone"], case["expr"], case["after"])), flush=True)
