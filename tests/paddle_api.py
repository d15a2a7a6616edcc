# A stand-in for Paddle's API on loopback, for the tests: GET /customers/ID answers the customer entity
# as Paddle documents it to a request with the key given, 401 to any other key, 404 for an unknown
# customer, 500 for ctm_...broken, and nothing for 30 s to ctm_...slow. Each request asked is a line
# of the file PORT_FILE.asked, as soon as it comes. Its port is written to the file named, once it listens.
# SPDX-License-Identifier: AGPL-3.0-or-later
import http.server
import json
import sys
import time

port_file, key = sys.argv[1], sys.argv[2]
customers = {
    'ctm_01hv6y1jedq4p1n0yqn5ba3ky4': ('Pat Paddle', 'pat@example.com'),
    'ctm_01hv6y1jedq4p1n0yqn5ba3ky5': ('Quin Paddle', 'quin@example.com'),
}


class Api(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with open(port_file + '.asked', 'a') as asked:
            asked.write(self.path + '\n')

        meta = {'request_id': '8f5c5b1e-4f4d-4bde-9e5b-6c3b0d1b2a10'}

        if self.headers.get('Authorization') != 'Bearer ' + key:
            return self.answer(401, {'error': {'type': 'request_error', 'code': 'authentication_malformed'},
                                     'meta': meta})

        customer = self.path.removeprefix('/customers/')

        if customer.endswith('slow'):
            time.sleep(30)

        if customer.endswith('broken'):
            return self.answer(500, {'error': {'type': 'api_error', 'code': 'internal_error'}, 'meta': meta})

        if not self.path.startswith('/customers/') or customer not in customers:
            return self.answer(404, {'error': {'type': 'request_error', 'code': 'entity_not_found'}, 'meta': meta})

        name, email = customers[customer]
        self.answer(200, {'data': {'id': customer, 'name': name, 'email': email, 'marketing_consent': False,
                                   'status': 'active', 'custom_data': None, 'locale': 'en',
                                   'created_at': '2024-04-12T10:18:47.635628Z',
                                   'updated_at': '2024-04-12T10:18:47.635628Z', 'import_meta': None},
                          'meta': meta})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Api)

with open(port_file + '.part', 'w') as written:
    written.write(str(server.server_address[1]))

import os
os.rename(port_file + '.part', port_file)
server.serve_forever()
