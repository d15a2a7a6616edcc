# An SMTP relay on loopback that keeps each message at once, as a maildir, and says so only after a
# delay: a mail is in flight when its sender stops. Writes the port it took to a file.
# Usage: slow_relay.py MAILDIR SECONDS PORTFILE
# SPDX-License-Identifier: AGPL-3.0-or-later
import asyncio
import os
import sys

from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import SMTP


class SlowMailbox (Mailbox):
    def __init__ (self, folder, seconds):
        super().__init__ (folder)
        self.seconds = seconds

    async def handle_DATA (self, server, session, envelope):
        answer = await super().handle_DATA (server, session, envelope)
        await asyncio.sleep (self.seconds)
        return answer


async def main():
    folder, seconds, portFile = sys.argv[1], float (sys.argv[2]), sys.argv[3]
    handler = SlowMailbox (folder, seconds)
    server = await asyncio.get_running_loop().create_server (lambda: SMTP (handler, hostname = "localhost"), "127.0.0.1", 0)
    with open (portFile + ".new", "w") as written:
        written.write (str (server.sockets[0].getsockname()[1]))
    os.rename (portFile + ".new", portFile)
    await server.serve_forever()


asyncio.run (main())
