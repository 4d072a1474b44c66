#!/usr/bin/python3
"""A fake Microsoft Graph and token endpoint for the send benchmark, in a
process of its own so that its buffers do not count in the client's memory.
Besides sendMail it answers the draft road: a draft made from MIME, an
upload session per attachment (PUTs with Content-Range, 200 until the last
range, then 201) and the draft's send; "/plain" takes any PUT with 200 and
the same kind of answer.
Prints the port on standard output once it listens."""
import http.server
import json
import re
import sys
import threading

LOCK = threading.Lock()
SESSIONS = {}  # upload key -> [received, total]
COUNTER = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and a short body go out at once, as a real server sends them,
    # not held back by Nagle's wait for the peer's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def read_body(self, keep=False):
        length = int(self.headers.get("Content-Length", "0"))
        left = length
        kept = []
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            if keep:
                kept.append(chunk)
            left -= len(chunk)
        return length, b"".join(kept)

    def answer(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def next_id(self):
        with LOCK:
            COUNTER[0] += 1
            return str(COUNTER[0])

    def do_POST(self):
        path = self.path.split("?")[0]
        if path.endswith("/createUploadSession"):
            _, body = self.read_body(keep=True)
            size = json.loads(body)["AttachmentItem"]["size"]
            key = self.next_id()
            with LOCK:
                SESSIONS[key] = [0, size]
            host = self.headers.get("Host")
            url = "http://%s/upload/%s?authtoken=preauth" % (host, key)
            self.answer(201, json.dumps({"uploadUrl": url, "nextExpectedRanges": ["0-"]}).encode())
            return
        self.read_body()
        if path == "/token":
            self.answer(200, b'{"access_token":"g","expires_in":3600,"token_type":"Bearer",'
                             b'"scope":"Mail.ReadWrite Mail.Send User.Read"}')
        elif path == "/v1.0/me/messages":
            self.answer(201, json.dumps({"id": "AAMk" + self.next_id()}).encode())
        else:
            self.answer(202)

    def do_DELETE(self):
        self.answer(204)

    def do_PUT(self):
        length, _ = self.read_body()
        path = self.path.split("?")[0]
        if path.startswith("/upload/"):
            key = path[len("/upload/"):]
            m = re.match(r"bytes (\d+)-(\d+)/(\d+)", self.headers.get("Content-Range", ""))
            with LOCK:
                session = SESSIONS.get(key)
                ok = session is not None and m is not None and int(m.group(1)) == session[0] \
                    and int(m.group(2)) - int(m.group(1)) + 1 == length
                if ok:
                    session[0] += length
                    done = session[0] >= session[1]
                    if done:
                        del SESSIONS[key]
            if not ok:
                self.answer(400, b'{"error":{"code":"InvalidContentRange"}}')
            elif done:
                self.answer(201)
            else:
                self.answer(200, json.dumps({"nextExpectedRanges": ["%d" % session[0]]}).encode())
            return
        self.answer(200, json.dumps({"nextExpectedRanges": ["%d" % length]}).encode())


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
