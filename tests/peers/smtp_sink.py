#!/usr/bin/python3
"""SMTP server for the peer tests (aiosmtpd) keeping every accepted message.

Each message lands in the folder as NNNNNN.eml (the bytes received) and
NNNNNN.json (the envelope); the .json is renamed into place last, so a reader
that sees it also sees the complete message.
"""
import argparse
import asyncio
import base64
import binascii
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class OAuthLogin:
    def __init__(self, login):
        self.login = login


class Saver:
    def __init__(self, folder, tokens):
        self.folder = folder
        self.count = 0
        self.tokens = tokens

    async def auth_XOAUTH2(self, server, args):
        """SASL XOAUTH2: "user=U^Aauth=Bearer T^A^A" as the initial response;
        a refused token gets a JSON challenge, then 535 after the client's
        empty answer."""
        if len(args) < 2:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
        else:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except binascii.Error:
                return AuthResult(success=False, handled=False, message="501 5.5.2 Can't decode base64")
        fields = {}
        for part in blob.split(b"\x01"):
            if b"=" in part:
                k, v = part.split(b"=", 1)
                fields[k.decode("utf-8", "replace")] = v.decode("utf-8", "replace")
        user = fields.get("user", "")
        bearer = fields.get("auth", "")
        token = bearer[len("Bearer "):] if bearer.startswith("Bearer ") else None
        if token is not None and self.tokens.get(user) == token:
            return AuthResult(success=True, auth_data=OAuthLogin(user.encode("utf-8")))
        await server.challenge_auth('{"status":"400","schemes":"Bearer","scope":"https://mail.test/"}')
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Username and Password not accepted")

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%06d" % self.count)
        data = envelope.original_content or envelope.content or b""
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(base + ".eml.part", "wb") as f:
            f.write(data)
        os.rename(base + ".eml.part", base + ".eml")
        user = ""
        auth = session.auth_data
        if session.authenticated and auth is not None:
            login = getattr(auth, "login", b"")
            user = login.decode("utf-8", "replace") if isinstance(login, bytes) else str(login)
        meta = {
            "mail_from": envelope.mail_from or "",
            "rcpt_to": list(envelope.rcpt_tos),
            "auth_user": user,
            # session.ssl is set by STARTTLS only; implicit TLS shows on the transport.
            "tls": session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None,
        }
        with open(base + ".json.part", "w", encoding="utf-8") as f:
            json.dump(meta, f)
        os.rename(base + ".json.part", base + ".json")
        print("stored message %d from %s" % (self.count, meta["mail_from"]), file=sys.stderr, flush=True)
        return "250 OK stored"


def read_pairs(path):
    """A file of name:secret lines as a dict; none when there is no file."""
    pairs = {}
    if path:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if ":" in line:
                    name, secret = line.split(":", 1)
                    pairs[name] = secret
    return pairs


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--folder", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--starttls", action="store_true")
    p.add_argument("--require-starttls", action="store_true")
    p.add_argument("--implicit-tls", action="store_true")
    p.add_argument("--users", help="file of user:password lines; AUTH then required")
    p.add_argument("--tokens", help="file of user:token lines for XOAUTH2; AUTH then required")
    p.add_argument("--auth-exclude", action="append", default=[], help="an AUTH mechanism not to offer")
    p.add_argument("--data-size-limit", type=int, default=64 * 1024 * 1024)
    a = p.parse_args()

    ctx = None
    if a.starttls or a.implicit_tls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)

    users = read_pairs(a.users)

    def authenticator(server, session, envelope, mechanism, auth_data):
        try:
            name = auth_data.login.decode("utf-8")
            pw = auth_data.password.decode("utf-8")
        except (AttributeError, UnicodeDecodeError):
            return AuthResult(success=False, handled=False)
        ok = name in users and users[name] == pw
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    tokens = read_pairs(a.tokens)

    handler = Saver(a.folder, tokens)

    def factory():
        kwargs = dict(hostname="localhost", enable_SMTPUTF8=True, data_size_limit=a.data_size_limit)
        if a.starttls:
            kwargs.update(tls_context=ctx, require_starttls=a.require_starttls)
        if users or tokens:
            kwargs.update(authenticator=authenticator, auth_required=True, auth_exclude_mechanism=a.auth_exclude,
                          auth_require_tls=a.require_starttls)
        return SMTP(handler, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, host=a.host, port=a.port, ssl=ctx if a.implicit_tls else None))
    print("listening on %s:%d" % (a.host, a.port), file=sys.stderr, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
