"""Expands each iCalendar file named on the command line with
recurring-ical-events (over python3-icalendar) between two UTC instants and
prints, as one JSON object keyed by file name, the sorted instances it shows,
each as "start end summary": a time in UTC as "%Y-%m-%dT%H:%M:%SZ" (a floating
time read as UTC), a day as "%Y-%m-%d". Used by the calendar tests as a second
walk of recurring events.

With --wall first, each time is written on its own wall clock (its zone's
local time, or UTC, or floating) with a "Z" after it, so that a series moved
on its wall clock shows each instance moved by the same span.

Usage: ics_instances.py [--wall] FROM TO FILE...   (FROM and TO as "%Y-%m-%dT%H:%M:%SZ")"""
import datetime
import json
import sys

import icalendar
import recurring_ical_events


WALL = len(sys.argv) > 1 and sys.argv[1] == "--wall"
if WALL:
    del sys.argv[1]


def time_text(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None and not WALL:
            value = value.astimezone(datetime.timezone.utc)
        return value.strftime("%Y-%m-%dT%H:%M:%SZ")
    return value.strftime("%Y-%m-%d")


def shown(path, start, end):
    with open(path, "rb") as f:
        calendar = icalendar.Calendar.from_ical(f.read())
    out = []
    for event in recurring_ical_events.of(calendar).between(start, end):
        begins = event.decoded("DTSTART")
        ends = event.decoded("DTEND", None)
        if ends is None:
            ends = begins + event.decoded("DURATION", datetime.timedelta(0))
        out.append("%s %s %s" % (time_text(begins), time_text(ends), str(event.get("SUMMARY", ""))))
    return sorted(out)


def main():
    window = [datetime.datetime.strptime(t, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
              for t in sys.argv[1:3]]
    out = {}
    for path in sys.argv[3:]:
        try:
            out[path] = shown(path, *window)
        except Exception as e:  # reported to the test, which fails on it
            out[path] = {"exception": "%s: %s" % (type(e).__name__, e)}
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
