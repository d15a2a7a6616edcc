# SPDX-License-Identifier: AGPL-3.0-or-later
"""A mail as the tests read it, through Python's own email package: the message's header lines as
they came, a blank line, the text part decoded, a line '--- text/html' and the HTML part decoded.
A line 'problem: ...' first for each way the mail is not multipart/alternative of a UTF-8 text/plain
part and a text/html part, each quoted-printable or base64 with lines of at most 78 characters
(RFC 2045, 2046)."""
import email
import email.policy
import sys


def problems_of(message, raw):
    found = []
    if message.get_content_type() != "multipart/alternative":
        found.append("the mail is " + message.get_content_type() + ", not multipart/alternative")
        return found
    parts = message.get_payload()
    if not isinstance(parts, list) or [part.get_content_type() for part in parts] != ["text/plain", "text/html"]:
        found.append("the parts are not text/plain then text/html")
        return found
    for part in parts:
        kind = part.get_content_type()
        if part.get_content_charset() != "utf-8":
            found.append(kind + " is not charset=utf-8")
        encoding = part.get("Content-Transfer-Encoding", "").lower()
        if encoding not in ("quoted-printable", "base64"):
            found.append(kind + " is " + (encoding or "not encoded") + ", not quoted-printable or base64")
        for line in part.get_payload(decode=False).splitlines():
            if len(line) > 78:
                found.append(kind + " has a line of " + str(len(line)) + " characters")
                break
        for defect in part.defects:
            found.append(kind + ": " + type(defect).__name__)
    for defect in message.defects:
        found.append(type(defect).__name__)
    return found


def main():
    raw = open(sys.argv[1], "rb").read()
    message = email.message_from_bytes(raw, policy=email.policy.compat32)
    head = raw.split(b"\n\n", 1)[0].decode("utf-8", "replace")
    problems = problems_of(message, raw)
    out = "".join("problem: " + problem + "\n" for problem in problems) + head + "\n\n"
    if not problems or message.is_multipart():
        for part in message.walk():
            if part.get_content_maintype() == "text":
                if part.get_content_type() == "text/html":
                    out += "--- text/html\n"
                text = part.get_payload(decode=True).decode(part.get_content_charset() or "utf-8")
                out += text.replace("\r\n", "\n")
                if not out.endswith("\n"):
                    out += "\n"
    sys.stdout.write(out)


main()
