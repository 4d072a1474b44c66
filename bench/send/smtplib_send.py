#!/usr/bin/python3
"""Python's smtplib sending the same bytes as the client under test: one
connection, login, one delivery, quit; prints the mean seconds per send."""
import smtplib
import sys
import time


def main():
    host, port, user, password, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
    with open(path, "rb") as f:
        data = f.read()
    rcpts = sys.argv[7:]
    total = 0.0
    for _ in range(count):
        start = time.perf_counter()
        s = smtplib.SMTP(host, port)
        s.ehlo()
        s.login(user, password)
        s.sendmail("bench@example.org", rcpts, data)
        s.quit()
        total += time.perf_counter() - start
    print("%.6f" % (total / count))


if __name__ == "__main__":
    main()
