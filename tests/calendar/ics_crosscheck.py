"""Reads each iCalendar file named on the command line with python3-icalendar
and prints, as one JSON object keyed by file name, the fields of its first
VEVENT that is no override. Used by the iCalendar tests as a second reader."""
import datetime
import json
import sys

import icalendar


def time_text(value):
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            return {"date_time": value.strftime("%Y-%m-%dT%H:%M:%SZ")}
        utc = value.astimezone(datetime.timezone.utc)
        return {"date_time": utc.strftime("%Y-%m-%dT%H:%M:%SZ")}
    return {"date": value.strftime("%Y-%m-%d")}


def text(event, name):
    value = event.get(name)
    return "" if value is None else str(value)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    calendar = icalendar.Calendar.from_ical(data)
    for event in calendar.walk("VEVENT"):
        if event.get("RECURRENCE-ID") is not None:
            continue
        vrem_id = event.get("X-VREM-EVENT-ID")
        return {
            "uid": text(event, "UID"),
            "summary": text(event, "SUMMARY"),
            "description": text(event, "DESCRIPTION"),
            "location": text(event, "LOCATION"),
            "start": time_text(event.decoded("DTSTART", None)),
            "end": time_text(event.decoded("DTEND", None)),
            "vrem_id": None if vrem_id is None else str(vrem_id).strip(),
            "errors": [str(e) for e in getattr(event, "errors", [])],
        }
    return None


def main():
    out = {}
    for path in sys.argv[1:]:
        try:
            out[path] = read(path)
        except Exception as e:  # reported to the test, which fails on it
            out[path] = {"exception": "%s: %s" % (type(e).__name__, e)}
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
