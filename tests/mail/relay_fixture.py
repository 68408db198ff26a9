"""A stand-in for the user's outgoing mail server, on 127.0.0.1 only: plain,
STARTTLS or TLS from the first byte, with a test certificate. Every line it
receives goes to the transcript file; each message's data to <transcript>.N.

Usage: relay_fixture.py MODE PORTFILE TRANSCRIPT CERT KEY [options]
  MODE: plain | starttls | ssl
  options: no-starttls, auth-fail, no-auth, reject-rcpt=<addr>
"""
import os
import socket
import socketserver
import ssl
import sys

mode, port_file, transcript, cert, key = sys.argv[1:6]
opts = dict(o.split('=', 1) if '=' in o else (o, '') for o in sys.argv[6:])
count = [0]


def ctx():
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(cert, key)
    return c


def note(line):
    with open(transcript, 'a') as f:
        f.write(line + '\n')


class Session(socketserver.StreamRequestHandler):
    def setup(self):
        if mode == 'ssl':
            self.request = ctx().wrap_socket(self.request, server_side=True)
        super().setup()

    def send(self, text):
        self.wfile.write((text + '\r\n').encode())
        self.wfile.flush()

    def ehlo(self):
        ext = ['250-fixture']
        if mode == 'starttls' and 'no-starttls' not in opts and not isinstance(self.request, ssl.SSLSocket):
            ext.append('250-STARTTLS')
        if 'no-auth' not in opts:
            ext.append('250-AUTH PLAIN LOGIN')
        ext.append('250 8BITMIME')
        for l in ext[:-1]:
            self.wfile.write((l + '\r\n').encode())
        self.send(ext[-1])

    def handle(self):
        self.send('220 fixture ESMTP')
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode(errors='replace').rstrip('\r\n')
            note(line)
            cmd = line.upper()
            if cmd.startswith('EHLO'):
                self.ehlo()
            elif cmd == 'STARTTLS':
                self.send('220 go ahead')
                self.request = ctx().wrap_socket(self.request, server_side=True)
                self.rfile = self.request.makefile('rb')
                self.wfile = self.request.makefile('wb')
            elif cmd.startswith('AUTH'):
                self.send('535 5.7.8 Username and Password not accepted' if 'auth-fail' in opts else '235 2.7.0 ok')
            elif cmd.startswith('MAIL'):
                self.send('250 ok')
            elif cmd.startswith('RCPT'):
                bad = opts.get('reject-rcpt')
                self.send('550 5.1.1 no such user' if bad and bad in line else '250 ok')
            elif cmd == 'DATA':
                self.send('354 go')
                data = b''
                while True:
                    l = self.rfile.readline()
                    if not l or l == b'.\r\n':
                        break
                    data += l
                count[0] += 1
                with open('%s.%d' % (transcript, count[0]), 'wb') as f:
                    f.write(data)
                self.send('250 queued')
            elif cmd == 'QUIT':
                self.send('221 bye')
                return
            else:
                self.send('502 no')


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(('127.0.0.1', 0), Session)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(srv.server_address[1]))
os.rename(port_file + '.tmp', port_file)
srv.serve_forever()
