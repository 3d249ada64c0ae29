#!/usr/bin/python3
"""The browser page's speed: a 1 GiB upload and download by curl over loopback, against a
`lumvex-peer --no-tls` send of the same file, rounds interleaved; and how much the page
server's peak memory grows meanwhile.

  bench/browser_page.py BUILD_DIR [ROUNDS]

Bounds: each curl time at most 1.2 x the lumvex send; peak RSS growth under 32 MiB. curl
itself moves data more slowly than lumvex on loopback (small buffers), so the same run also
times curl against a server that only reads or only sends the bytes: the floor under the
curl figures.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import socket
import tempfile
import threading
import time
import urllib.request

BUILD = sys.argv[1] if len(sys.argv) > 1 else 'build'
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
PEER = os.path.join(BUILD, 'tests', 'lumvex-peer')
SIZE = 1 << 30
MIB = 1 << 20

work = tempfile.mkdtemp(prefix='lumvex-bench-page-')
try:
    source = os.path.join(work, 'big.bin')
    with open(source, 'wb') as f:
        block = os.urandom(MIB)
        for _ in range(SIZE // MIB):
            f.write(block)

    def home(name):
        path = os.path.join(work, name)
        os.makedirs(path)
        return path

    page_home, serve_home, send_home = home('page'), home('serve'), home('send')

    # The page server, sharing the file for the downloads.
    page = subprocess.Popen([PEER, 'page', '--share', source], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ, HOME=page_home))
    url = page.stdout.readline().strip().split(' ', 2)[2]
    page_received = os.path.join(page_home, 'Downloads', 'lumvex')

    # The lumvex receiver, on a port of its own.
    config_dir = os.path.join(serve_home, '.config', 'lumvex')
    os.makedirs(config_dir)
    serve_received = os.path.join(serve_home, 'received')
    with open(os.path.join(config_dir, 'config.json'), 'w') as f:
        json.dump({'device_id': '11111111-1111-4111-8111-111111111111', 'device_name': 'bench',
                   'port': 52699, 'downloads_dir': serve_received, 'auto_accept': True}, f)
    serve = subprocess.Popen([PEER, '--no-tls', 'serve', '--auto-accept'],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, HOME=serve_home))
    time.sleep(1)

    def rss(pid, field):
        for line in open(f'/proc/{pid}/status'):
            if line.startswith(field + ':'):
                return int(line.split()[1]) * 1024
        return 0

    start_rss = rss(page.pid, 'VmRSS')
    cookie_jar = os.path.join(work, 'cookies')

    def timed(args, env=None):
        t = time.perf_counter()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, env=env)
        return time.perf_counter() - t

    def upload():
        body = json.dumps({'files': [{'name': 'big.bin', 'size': SIZE}]}).encode()
        out = subprocess.run(['curl', '-s', '-c', cookie_jar, '-b', cookie_jar, '-H',
                              'Content-Type: application/json', '--data-binary', '@-',
                              url + 'api/offer'], input=body, capture_output=True, check=True)
        offer = json.loads(out.stdout)['offer']
        took = timed(['curl', '-s', '-f', '-b', cookie_jar, '-T', source,
                      f'{url}upload/{offer}/0'])
        shutil.rmtree(page_received)
        return took

    def download():
        target = os.path.join(work, 'downloaded.bin')
        took = timed(['curl', '-s', '-f', '-o', target, url + 'files/1'])
        os.remove(target)
        return took

    def lumvex_send():
        took = timed([PEER, '--no-tls', 'send', '127.0.0.1', '52699', source],
                     env=dict(os.environ, HOME=send_home))
        shutil.rmtree(serve_received)
        return took

    # What curl itself can do over loopback, against a server that does nothing but read or
    # send the bytes (sendfile): the floor under either curl figure.
    def bare_server(serve_one):
        listener = socket.socket()
        listener.bind(('127.0.0.1', 0))
        listener.listen(4)

        def run():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                with connection:
                    head = b''
                    while b'\r\n\r\n' not in head:
                        head += connection.recv(65536)
                    serve_one(connection, head.split(b'\r\n\r\n', 1)[1])
        threading.Thread(target=run, daemon=True).start()
        return listener

    def swallow(connection, early):
        left, block = SIZE - len(early), bytearray(MIB)
        while left > 0:
            n = connection.recv_into(block)
            if not n:
                return
            left -= n
        connection.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n')

    def pour(connection, early):
        connection.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % SIZE)
        with open(source, 'rb') as f:
            connection.sendfile(f)

    sink, spring = bare_server(swallow), bare_server(pour)

    def floor_upload():
        return timed(['curl', '-s', '-f', '-T', source,
                      f'http://127.0.0.1:{sink.getsockname()[1]}/x'])

    def floor_download():
        target = os.path.join(work, 'floor.bin')
        took = timed(['curl', '-s', '-f', '-o', target,
                      f'http://127.0.0.1:{spring.getsockname()[1]}/x'])
        os.remove(target)
        return took

    timed(['cat', source])  # page-cached for every round
    times = {'send': [], 'upload': [], 'download': [], 'curl floor up': [], 'curl floor down': []}
    for _ in range(ROUNDS):
        times['send'].append(lumvex_send())
        times['upload'].append(upload())
        times['download'].append(download())
        times['curl floor up'].append(floor_upload())
        times['curl floor down'].append(floor_download())
    growth = rss(page.pid, 'VmHWM') - start_rss
    cpu = open(f'/proc/{page.pid}/stat').read().split()
    server_cpu = (int(cpu[13]) + int(cpu[14])) / os.sysconf('SC_CLK_TCK')

    send = statistics.median(times['send'])
    for name in times:
        print(f'{name:15s} median {statistics.median(times[name]):.3f} s '
              f'({", ".join(f"{t:.3f}" for t in times[name])})')
    print(f'page server CPU over all rounds: {server_cpu:.2f} s')
    print(f'page server peak RSS growth: {growth / MIB:.1f} MiB (bound 32 MiB)')
    print(f'upload / lumvex send: {statistics.median(times["upload"]) / send:.2f} (bound 1.2)')
    print(f'download / lumvex send: {statistics.median(times["download"]) / send:.2f} (bound 1.2)')
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f'curl alone, to a server that only reads / only sends: '
          f'{med["curl floor up"] / send:.2f} / {med["curl floor down"] / send:.2f} of the lumvex send')
    print(f'upload / curl floor: {med["upload"] / med["curl floor up"]:.2f}; '
          f'download / curl floor: {med["download"] / med["curl floor down"]:.2f}')
    page.stdin.write('quit\n')
    page.stdin.close()
    page.wait(5)
    serve.terminate()
    serve.wait(5)
finally:
    shutil.rmtree(work, ignore_errors=True)
