#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the mail tests.

Listens on 127.0.0.1 on a free port and writes one JSON object per line to stdout:
  {"event": "ready", "port": N}       once listening
  {"event": "message", ...}           for every accepted mail, parsed with Python's email
                                      package (see describe_message)
Records are queued before the server answers 250 to the data and written by a thread of
their own, so a test that reads them only after several deliveries never blocks the
server on a full pipe.

It runs until standard input reaches end of file (the test closes it, or dies) or SIGTERM.
"""

import argparse
import asyncio
import email
import email.header
import email.policy
import email.utils
import hmac
import json
import queue
import secrets
import signal
import ssl
import sys
import threading
import time

from aiosmtpd.smtp import MISSING, SMTP, AuthResult

ALL_MECHANISMS = ("CRAM-MD5", "LOGIN", "PLAIN")


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--tls", choices=("none", "starttls", "implicit"), default="none")
    p.add_argument("--cert", help="PEM certificate chain of the server")
    p.add_argument("--key", help="PEM private key of the server")
    p.add_argument("--auth", default="",
                   help="comma-separated mechanisms announced; empty: no AUTH announced")
    p.add_argument("--later-auth", default=None,
                   help="mechanisms announced from the second connection on (default: --auth)")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--reject", action="append", default=[],
                   help='recipient answered "550 invalid address"')
    p.add_argument("--data-answer", action="append", default=[],
                   help="answer to the next DATA command, in order; later ones are accepted")
    return p.parse_args()


def mechanisms(text):
    return [m for m in text.split(",") if m]


def describe_part(part):
    d = {"type": part.get_content_type()}
    if part.is_multipart():
        d["parts"] = [describe_part(p) for p in part.iter_parts()]
        return d
    d["headers"] = [[k, v] for k, v in part.raw_items()]
    d["disposition"] = part.get_content_disposition()
    d["filename"] = part.get_filename()
    d["content_id"] = part.get("Content-ID")
    content = part.get_content()
    if isinstance(content, str):
        d["text"] = content.replace("\r\n", "\n")
    else:
        d["data_hex"] = content.hex()
    return d


def decoded_sender(msg):
    """The display name and address of From, decoded as RFC 2047 says: the address list is
    split first, then the name's encoded words are decoded with the white space between
    adjacent words dropped. (The email package's newer header parser keeps that white
    space inside display names, so it is not the judge here.)"""
    raw = next((v for k, v in msg.raw_items() if k.lower() == "from"), None)
    if raw is None:
        return None, None
    pairs = email.utils.getaddresses([raw])
    if len(pairs) != 1:
        return None, None
    name, address = pairs[0]
    return str(email.header.make_header(email.header.decode_header(name))), address


def describe_message(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = []
    for part in msg.walk():
        defects += [repr(x) for x in part.defects]
        for value in part.values():
            defects += [repr(x) for x in getattr(value, "defects", ())]
    sender_name, sender_address = decoded_sender(msg)
    return {
        "headers": [[k, v] for k, v in msg.raw_items()],
        "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
        "from_name": sender_name,
        "from_address": sender_address,
        "to": [a.addr_spec for a in msg["To"].addresses] if msg["To"] else [],
        "date_valid": msg["Date"] is not None and msg["Date"].datetime is not None,
        "structure": describe_part(msg),
        "defects": defects,
    }


_records = queue.Queue()


def emit(record):
    _records.put(json.dumps(record))


def write_records():
    while True:
        line = _records.get()
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler:
    def __init__(self, args):
        self.args = args

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login == self.args.user.encode()
              and auth_data.password == self.args.password.encode())
        return AuthResult(success=ok, handled=False,
                          auth_data={"mechanism": mechanism, "login": auth_data.login.decode()})

    # aiosmtpd turns the name into the mechanism "CRAM-MD5" (RFC 2195).
    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{secrets.token_hex(8)}@test.smtp>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = response.partition(b" ")
        expected = hmac.new(self.args.password.encode(), challenge, "md5").hexdigest().encode()
        ok = login == self.args.user.encode() and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False,
                          auth_data={"mechanism": "CRAM-MD5", "login": login.decode()})

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        # aiosmtpd announces "AUTH" even with every mechanism excluded; a server that offers
        # none should not announce it at all.
        return [r for r in responses if r != "250-AUTH "]

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.reject:
            return "550 invalid address"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.data_answer:
            return self.args.data_answer.pop(0)
        record = {
            "received_at": time.time(),
            "event": "message",
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "auth": session.auth_data if session.authenticated else None,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
        }
        record.update(describe_message(envelope.original_content))
        emit(record)
        return "250 OK"


def server_tls_context(args):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


async def serve(args):
    loop = asyncio.get_running_loop()
    handler = Handler(args)
    tls = server_tls_context(args) if args.tls != "none" else None
    later = args.auth if args.later_auth is None else args.later_auth
    connections = 0

    def new_session():
        nonlocal connections
        connections += 1
        offered = mechanisms(args.auth if connections == 1 else later)
        return SMTP(handler,
                    hostname="test.smtp",
                    tls_context=tls if args.tls == "starttls" else None,
                    auth_require_tls=False,
                    auth_exclude_mechanism=[m for m in ALL_MECHANISMS if m not in offered],
                    authenticator=handler.authenticator,
                    loop=loop)

    server = await loop.create_server(new_session, "127.0.0.1", 0,
                                      ssl=tls if args.tls == "implicit" else None)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    def wait_for_stdin_eof():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=wait_for_stdin_eof, daemon=True).start()
    threading.Thread(target=write_records, daemon=True).start()
    port = server.sockets[0].getsockname()[1]
    emit({"event": "ready", "port": port})
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(serve(parse_args()))
