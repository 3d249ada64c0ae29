#!/usr/bin/python3
"""The browser page in a real browser: headless Chromium, driven as a person would, against
the page server of lumvex-peer in a temporary HOME. Loopback only.

  test_browser_page.py PEER [SCREENSHOT_DIR]

Ends with "N passed, N failed"; exit 77 when Chromium, its driver or Selenium is missing.
"""
import hashlib
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print('python3-selenium is missing')
    sys.exit(77)
if not (os.path.exists('/usr/bin/chromium') and os.path.exists('/usr/bin/chromedriver')):
    print('chromium or chromium-driver is missing')
    sys.exit(77)

PEER = sys.argv[1]
SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
WORK = tempfile.mkdtemp(prefix='lumvex-browser-')
HOME = os.path.join(WORK, 'home')
SRC = os.path.join(WORK, 'src')
BROWSER_DL = os.path.join(WORK, 'browser-downloads')
SHARED = os.path.join(WORK, 'shared')
RECEIVED = os.path.join(HOME, 'Downloads', 'lumvex')
for d in (HOME, SRC, BROWSER_DL, SHARED):
    os.makedirs(d, exist_ok=True)


def make(path, size):
    with open(path, 'wb') as f:
        left = size
        block = os.urandom(1 << 20)
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
    return path


def sha(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()


def partials():
    if not os.path.isdir(RECEIVED):
        return []
    return [n for n in os.listdir(RECEIVED) if n.endswith('.lumvex-part')]


class Peer:
    """lumvex-peer page: prints what it was asked and how each transfer ended."""

    def __init__(self, *share):
        env = dict(os.environ, HOME=HOME)
        args = [PEER, 'page']
        for path in share:
            args += ['--share', path]
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                  text=True, bufsize=1)
        first = self.p.stdout.readline().strip()
        assert first.startswith('Browser page: '), first
        self.url = first[len('Browser page: '):]
        self.lines = []
        # Its lines are read as they come, by a thread of their own.
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def say(self, command):
        self.p.stdin.write(command + '\n')
        self.p.stdin.flush()

    def _read(self):
        for line in self.p.stdout:
            self.queue.put(line.strip())

    def wait_line(self, prefix, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.queue.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            self.lines.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError(f'no line {prefix!r} (seen {self.lines})')

    def forget(self):
        """Drops what was printed so far: each test reads only its own lines."""
        while not self.queue.empty():
            self.lines.append(self.queue.get())

    def stop(self):
        try:
            self.say('quit')
        except BrokenPipeError:
            pass
        try:
            self.p.wait(5)
        except subprocess.TimeoutExpired:
            self.p.kill()


class Browser:
    def __init__(self):
        o = webdriver.ChromeOptions()
        o.binary_location = '/usr/bin/chromium'
        for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                  '--window-size=1280,800', '--no-first-run', '--disable-extensions'):
            o.add_argument(a)
        o.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        o.add_experimental_option('prefs', {
            'download.default_directory': BROWSER_DL, 'download.prompt_for_download': False,
            'profile.default_content_setting_values.automatic_downloads': 1})
        self.d = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=o)
        self.d.execute_cdp_cmd('Browser.setDownloadBehavior',
                               {'behavior': 'allow', 'downloadPath': BROWSER_DL})

    def el(self, css):
        return self.d.find_element(By.CSS_SELECTOR, css if css[0] in '#.[' else '#' + css)

    def text(self, css):
        return self.el(css).text

    def wait(self, cond, timeout=60, what=''):
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.1).until(lambda d: cond())
        except Exception:
            raise AssertionError(f'timed out waiting for {what or cond}')

    def wait_text(self, css, want, timeout=60):
        self.wait(lambda: want in self.text(css), timeout,
                  f'{want!r} in {css} (has {self.text(css)!r})')

    def load(self, url):
        self.d.get(url)
        self.wait(lambda: self.text('title') != 'lumvex', what='the page to load')

    def choose(self, *paths):
        self.el('file').send_keys('\n'.join(paths))

    def rows(self):
        return [r.text for r in self.d.find_elements(By.CSS_SELECTOR, '#run-list > li')]

    def errors(self):
        return [e for e in self.d.get_log('browser') if e['level'] == 'SEVERE']

    def shot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.d.save_screenshot(os.path.join(SHOTS, name + '.png'))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


B = None


def t_upload_several_and_a_big_one(peer):
    files = [make(os.path.join(SRC, n), s) for n, s in
             (('holiday photo.jpg', 300_000), ('notes (draft).txt', 1_500), ('empty.txt', 0))]
    big = make(os.path.join(SRC, 'big.bin'), 1 << 30)
    B.load(peer.url)
    check(B.text('.notice') == 'Not encrypted: use on a network you trust', 'the notice')
    B.choose(*files, big)
    B.el('send').click()
    asked = peer.wait_line('asked: ')
    check(asked.startswith('asked: a browser at 127.0.0.1 (Chrome on Linux): 4 files (1.0 GB): '),
          asked)
    B.wait_text('run-status', '4 files sent.', timeout=240)
    for path in files + [big]:
        got = os.path.join(RECEIVED, os.path.basename(path))
        check(os.path.exists(got) and sha(got) == sha(path), f'{path} arrived different')
    check(peer.wait_line('ended: ').split()[2] == 'done', 'the transfer ended done')
    check(not partials(), partials())
    os.remove(big)
    os.remove(os.path.join(RECEIVED, 'big.bin'))


def t_wrong_token(peer):
    wrong = peer.url[:-2] + ('0' if peer.url[-2] != '0' else '1') + '/'
    try:
        urllib.request.urlopen(wrong)
        check(False, 'a wrong token opened something')
    except urllib.error.HTTPError as e:
        check(e.code == 404 and e.read() == b'', f'{e.code}')
    B.d.get(wrong)
    check('Send to' not in B.d.page_source, 'the page under a wrong token')


def t_declined(peer):
    # A browser the person accepted before is not asked again: this one is new to the page.
    peer.say('decline')
    B.d.execute_cdp_cmd('Network.clearBrowserCookies', {})
    B.load(peer.url)
    B.choose(os.path.join(SRC, 'holiday photo.jpg'))
    B.el('send').click()
    B.wait_text('send-msg', 'declined.')
    check(B.text('send-msg').startswith('The person at ') and
          B.text('send-msg').endswith(' declined.'), B.text('send-msg'))
    check(peer.wait_line('ended: ').split()[2] == 'declined', 'ended as declined')
    peer.say('accept')


def big_upload_running(peer, name):
    path = make(os.path.join(SRC, name), 1 << 30)
    B.load(peer.url)
    B.choose(path)
    B.el('send').click()
    B.wait(lambda: any(os.path.getsize(os.path.join(RECEIVED, n)) > (20 << 20)
                       for n in partials()), what='the upload to be under way')
    return path


def t_cancel_here_mid_upload(peer):
    path = big_upload_running(peer, 'cut here.bin')
    peer.say('cancel')
    B.wait_text('run-status', '0 of 1 file sent; 1 cancelled.')
    check('Cancelled on ' in B.rows()[0], B.rows())
    check(peer.wait_line('ended: ').split()[2] == 'cancelled', 'ended as cancelled')
    B.wait(lambda: not partials(), 10, 'the partial file to go')
    check(not os.path.exists(os.path.join(RECEIVED, 'cut here.bin')), 'a file under its name')
    os.remove(path)


def t_cancel_from_the_page(peer):
    path = big_upload_running(peer, 'cut there.bin')
    B.el('cancel').click()
    B.wait_text('run-status', '0 of 1 file sent; 1 cancelled.')
    line = peer.wait_line('ended: ')
    check(line.split()[2] == 'cancelled', line)
    B.wait(lambda: not partials(), 10, 'the partial file to go')
    os.remove(path)


def t_download_and_range(peer):
    B.load(peer.url)
    B.el('tab-get').click()
    B.wait(lambda: 'report.pdf' in B.el('p-get').text, what='the shared list')
    B.shot('page-share')
    link = B.d.find_element(By.CSS_SELECTOR, '#p-get a[href^="files/"]')
    link.click()
    want = os.path.join(BROWSER_DL, 'report.pdf')
    B.wait(lambda: os.path.exists(want) and sha(want) == sha(os.path.join(SHARED, 'report.pdf')),
           what='the download')
    req = urllib.request.Request(peer.url + link.get_attribute('href').split('/')[-2] + '/' +
                                 link.get_attribute('href').split('/')[-1],
                                 headers={'Range': 'bytes=10-19'})
    with urllib.request.urlopen(req) as r:
        check(r.status == 206 and r.headers['Content-Range'].startswith('bytes 10-19/'),
              r.headers['Content-Range'])
        check(r.read() == open(os.path.join(SHARED, 'report.pdf'), 'rb').read()[10:20],
              'range bytes')


def t_screenshot_mid_upload(peer):
    path = make(os.path.join(SRC, 'shown.bin'), 400 << 20)
    B.errors()  # the log so far goes: earlier tests caused errors on purpose
    B.load(peer.url)
    B.d.set_window_size(390, 844)
    B.choose(path)
    B.el('send').click()
    B.wait(lambda: re.search(r'[1-9][0-9]*%', ''.join(B.rows())), what='progress')
    B.shot('page-upload')
    B.wait_text('run-status', '1 file sent.', timeout=120)
    B.d.set_window_size(1280, 800)
    errors = B.errors()
    check(not errors, errors)
    os.remove(path)


def main():
    global B
    make(os.path.join(SHARED, 'report.pdf'), 5000)
    peer = Peer(os.path.join(SHARED, 'report.pdf'))
    passed = failed = 0
    try:
        B = Browser()
        tests = [t_upload_several_and_a_big_one, t_wrong_token, t_declined,
                 t_cancel_here_mid_upload, t_cancel_from_the_page, t_download_and_range,
                 t_screenshot_mid_upload]
        for test in tests:
            try:
                peer.forget()
                test(peer)
                passed += 1
                print('ok  ', test.__name__, flush=True)
            except Exception:
                failed += 1
                print('FAIL', test.__name__, flush=True)
                traceback.print_exc()
                B.shot('failed-' + test.__name__)
    finally:
        if B:
            B.d.quit()
        peer.stop()
        shutil.rmtree(WORK, ignore_errors=True)
    print(f'{passed} passed, {failed} failed')
    sys.exit(1 if failed else 0)


main()
