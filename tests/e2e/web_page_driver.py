"""Zuvo's browser page in headless Chromium at phone size, driven over the DevTools protocol.

  web_page_driver.py check CHROMIUM URL DEVICE SHOTS [--big NAME] [--text TEXT] NAME PATH [NAME PATH]...
      The list, the computer's TEXT with Copy, one Download, "Download all", a wrong token, a
      wrong key; the files saved are compared byte for byte with PATH. SHOTS: a folder for
      screenshots, or "" for none.
  web_page_driver.py fetch CHROMIUM URL NAME PATH [NAME PATH]...
      Downloads NAME alone (or all named by "Download all") and compares each with its PATH, to
      find the largest files the page holds.
  web_page_driver.py upload CHROMIUM URL DEVICE SHOTS HOST_OUT FILE... FOLDER BIG
      Sends the FILEs, the FOLDER and a text (the host accepts), the first FILE again (the host
      refuses), then BIG through a proxy that cuts the connection a third of the way; what the
      host saved (HOST_OUT: web_page_host's output) is compared byte for byte.
  web_page_driver.py capture PCAP [--word WORD]... PATH...
      The captured traffic holds no WORD and no 32-byte run of any PATH's content.
  web_page_driver.py time-upload CHROMIUM URL PATH HOST_OUT | time-download CHROMIUM URL NAME PATH
  web_page_driver.py time-plain-upload CHROMIUM BASE PATH CHUNK [IN_FLIGHT] | time-plain-download CHROMIUM BASE PATH
      For bench/web_bench.sh: one file through the page, or through bench/plain_http_server.py
      at BASE (CHUNK 0: one PUT of the whole file), and "seconds S" for it.

Prints one "ok"/"FAIL" line per check and exits 1 when any failed. Run it only on a test host.
"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import websocket

WRONG_LINK = "This link no longer works. Open Phone without Zuvo? on the computer again."
PHONE_UA = ("Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Mobile Safari/537.36")
LIMIT = 60  # seconds for any one thing to happen


class Browser:
    """One Chromium with one phone-sized tab, over a flat DevTools session."""

    def __init__(self, chromium):
        self.profile = tempfile.mkdtemp(prefix="zuvo-chromium.")
        self.downloads = os.path.join(self.profile, "Downloads")
        os.mkdir(self.downloads)
        self.log = open(os.path.join(self.profile, "chromium.log"), "wb")
        self.process = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
             "--disable-background-networking", "--disable-sync", "--disable-component-update",
             "--disable-gpu", "--hide-scrollbars", "--mute-audio", "--user-data-dir=" + self.profile,
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        lines = until(lambda: os.path.exists(port_file) and open(port_file).read().split("\n")[:2],
                      "Chromium's DevTools port")
        self.ws = websocket.create_connection("ws://127.0.0.1:%s%s" % (lines[0], lines[1]),
                                              timeout=LIMIT, suppress_origin=True)
        self.next_id = 0
        self.events = []
        self.requests = []  # every URL the tab asked for
        self.problems = []  # console errors and CSP reports
        self.send("Browser.setDownloadBehavior",
                  {"behavior": "allowAndName", "downloadPath": self.downloads, "eventsEnabled": True})
        self.session = None
        self.new_tab()

    def new_tab(self):
        if self.session:
            self.send("Target.closeTarget", {"targetId": self.target})
        self.target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": self.target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.send(domain + ".enable", session=self.session)
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}, self.session)
        self.send("Emulation.setUserAgentOverride", {"userAgent": PHONE_UA, "platform": "Linux armv8l"}, self.session)
        self.send("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5}, self.session)

    def close(self):
        try:
            self.ws.close()
        finally:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.log.close()
            shutil.rmtree(self.profile, ignore_errors=True)

    def _receive(self):
        message = json.loads(self.ws.recv())
        method = message.get("method")
        params = message.get("params", {})
        if method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.problems.append(params["entry"].get("text", ""))
        elif method == "Runtime.exceptionThrown":
            self.problems.append(json.dumps(params["exceptionDetails"])[:500])
        elif method == "Runtime.consoleAPICalled" and params["type"] == "error":
            self.problems.append(json.dumps(params["args"])[:500])
        return message

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        while True:
            answer = self._receive()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def take_event(self, method, match=lambda params: True):
        """The first event of that kind seen so far that matches, taken out, or None."""
        for i, event in enumerate(self.events):
            if event["method"] == method and match(event["params"]):
                return self.events.pop(i)["params"]
        return None

    def wait_event(self, method, match=lambda params: True, what=None):
        deadline = time.monotonic() + LIMIT
        while True:
            found = self.take_event(method, match)
            if found is not None:
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("waiting for " + (what or method))
            self.ws.settimeout(left)
            try:
                event = self._receive()
            except websocket.WebSocketTimeoutException:
                continue
            finally:
                self.ws.settimeout(LIMIT)
            if "method" in event:
                self.events.append(event)

    def eval(self, expression):
        result = self.send("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True, "awaitPromise": True}, self.session)
        if "exceptionDetails" in result:
            raise RuntimeError("page script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def go(self, url):
        """Loads url in a fresh tab; the main document's HTTP status."""
        self.new_tab()
        self.events.clear()
        self.send("Page.navigate", {"url": url}, self.session)
        response = self.wait_event("Network.responseReceived", lambda p: p["type"] == "Document", "the page")
        self.wait_event("Page.loadEventFired", what="the page to load")
        return response["response"]["status"]

    def tap(self, selector_expression):
        """A finger's tap in the middle of the element the expression finds."""
        box = self.eval("(() => { const e = %s; e.scrollIntoView({block: 'center'});"
                        " const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"
                        % selector_expression)
        point = {"x": box[0], "y": box[1]}
        self.send("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [point]}, self.session)
        self.send("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []}, self.session)

    def screenshot(self, folder, name):
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        data = self.send("Page.captureScreenshot", {"format": "png"}, self.session)["data"]
        with open(os.path.join(folder, name), "wb") as out:
            out.write(base64.b64decode(data))

    def wait_download(self):
        """The next download's suggested name and the bytes it saved."""
        began = self.wait_event("Browser.downloadWillBegin", what="a download to begin")
        guid = began["guid"]
        ended = self.wait_event("Browser.downloadProgress",
                                lambda p: p["guid"] == guid and p["state"] in ("completed", "canceled"),
                                "download %s to end" % began["suggestedFilename"])
        if ended["state"] != "completed":
            return began["suggestedFilename"], None
        path = os.path.join(self.downloads, guid)
        with open(path, "rb") as saved:
            data = saved.read()
        os.remove(path)
        return began["suggestedFilename"], data


def until(condition, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("waiting for " + what)
        time.sleep(0.1)


failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + detail), flush=True)
    if not ok:
        failures += 1


def rows(browser):
    return browser.eval("[...document.querySelectorAll('#files li')].map(li => ({"
                        " name: li.querySelector('.name').textContent, meta: li.querySelector('.meta').textContent,"
                        " state: li.dataset.state, note: (li.querySelector('.note') || {}).textContent || '',"
                        " button: !!li.querySelector('button') }))")


def row_of(name):
    return ("[...document.querySelectorAll('#files li')].find(li => li.querySelector('.name').textContent === %s)"
            % json.dumps(name))


def as_saved(name):
    """A name as Chromium saves it: characters that are unsafe in a file name become "_"."""
    return "".join("_" if c in '<>:"/\\|?*' or ord(c) < 32 else c for c in name)


def same_bytes(data, path):
    with open(path, "rb") as original:
        return data == original.read()


def with_token(url, token):
    base, key = url.split("#", 1)
    return base.rstrip("/").rsplit("/", 1)[0] + "/" + token + "/#" + key


def with_key(url, key):
    return url.split("#", 1)[0] + "#" + key


def through_proxy(url):
    """A proxy to url's host that can be made slow, and url through it."""
    host, port = url.split("/")[2].split(":")
    proxy = CutProxy((host, int(port)), cut_after=None)
    return proxy, url.replace("%s:%s" % (host, port), "127.0.0.1:%d" % proxy.port, 1)


def check_page(chromium, url, device, shots, files, big, text=None):
    names = [name for name, _ in files]
    originals = dict(files)
    # Through a proxy, for a slow link when one is wanted.
    proxy, url = through_proxy(url)
    origin_prefix = url.split("#", 1)[0]
    browser = Browser(chromium)
    try:
        status = browser.go(url)
        check("the page loads (HTTP 200)", status == 200, str(status))
        listed = lambda: (lambda r: r if [x["name"] for x in r] == names else None)(rows(browser))
        try:
            found = until(listed, "the list")
        except TimeoutError:
            found = rows(browser)
        check("it lists the offered files by name, in order", [x["name"] for x in found] == names,
              json.dumps(found))
        check("title and heading name the computer",
              device in browser.eval("document.title") and browser.eval("document.getElementById('device').textContent") == device)
        check("names stay text (no element made from a name)",
              browser.eval("document.querySelectorAll('#files li img, #files li b, #files li script').length") == 0)
        sizes = {x["name"]: x["meta"] for x in found}
        check("sizes read as the app writes them",
              all(sizes.get(name) for name in names) and sizes.get(names[0]) == expected_size(os.path.getsize(originals[names[0]])),
              json.dumps(sizes))
        if big:
            row = next((x for x in found if x["name"] == big), {})
            check("a file above the limit is refused in a sentence, with no Download button",
                  row.get("state") == "big" and not row.get("button") and "too big" in row.get("note", "").lower(),
                  json.dumps(row))
        if text is not None:
            check("the computer's text shows as text, with Copy",
                  browser.eval("(p => !p.closest('section').hidden && p.textContent === %s && p.children.length === 0)"
                               "(document.getElementById('givenText'))" % json.dumps(text)) and
                  browser.eval("document.getElementById('givenFrom').textContent") == "Text from " + device)
            browser.tap("document.getElementById('copyText')")
            # Headless Chromium has no clipboard to copy to: the text is then left selected.
            answer = until(lambda: browser.eval("document.getElementById('copyText').textContent") != "Copy" and
                           browser.eval("document.getElementById('copyText').textContent"), "Copy's answer")
            check("Copy copies it, or selects it where nothing can be copied",
                  answer == "Copied" or browser.eval("window.getSelection().toString()") == text, answer)
        browser.screenshot(shots, "web_page_list.png")

        # A slow link for the first file, so that its progress can be seen on the way.
        single = names[0]
        proxy.slow = 0.1
        browser.tap(row_of(single) + ".querySelector('button')")
        moving = lambda: browser.eval("(li => li.dataset.state === 'loading' && li.querySelector('progress').value > 0"
                                      " && li.querySelector('.percent').textContent)(%s)" % row_of(single))
        try:
            shown = until(moving, "its progress")
        except TimeoutError:
            shown = ""
        check("a download shows its progress", shown.endswith("%"), json.dumps(rows(browser)))
        check("the other lines wait their turn", browser.eval("document.querySelectorAll('#files li[data-state=\"ready\"]').length") >= 1)
        browser.screenshot(shots, "web_page_downloading.png")
        proxy.slow = 0
        suggested, data = browser.wait_download()
        check("Download saves the file under its name", suggested == as_saved(single), suggested)
        check("the saved file has the original's bytes", data is not None and same_bytes(data, originals[single]))
        saved = lambda name: browser.eval(row_of(name) + ".dataset.state") == "saved"
        check("its line says it is saved", bool(until(lambda: saved(single), "the saved mark")))

        rest = [name for name in names[1:] if name != big]
        browser.tap("document.getElementById('all')")
        got = {}
        for _ in rest:
            suggested, data = browser.wait_download()
            got[suggested] = data
        check("Download all saves each file left", sorted(got) == sorted(map(as_saved, rest)), json.dumps(sorted(got)))
        check("each has the original's bytes",
              all(got.get(as_saved(name)) is not None and same_bytes(got[as_saved(name)], originals[name]) for name in rest))
        try:
            until(lambda: all(saved(name) for name in rest), "the saved marks")
            done = True
        except TimeoutError:
            done = False
        check("every line downloaded says it is saved", done, json.dumps(rows(browser)))
        check("the page says all were saved", "saved" in browser.eval("document.getElementById('status').textContent").lower())
        browser.screenshot(shots, "web_page_saved.png")
        check("the page asked for nothing but its own address",
              all(u.startswith(origin_prefix) or u.startswith(("data:", "blob:", "about:")) for u in browser.requests),
              json.dumps([u for u in browser.requests if not u.startswith(origin_prefix)]))
        check("no script error and no security report", not browser.problems, json.dumps(browser.problems)[:2000])

        status = browser.go(with_token(url, "A" * 22))
        check("a wrong token is answered 404", status == 404, str(status))
        text = browser.eval("document.body ? document.body.innerText : ''")
        check("and shows no file", not any(name in text for name in names) and
              not browser.eval("!!document.getElementById('files')"))

        wrong = with_key(url, base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode())
        status = browser.go(wrong)
        shown = lambda: browser.eval("(e => !e.hidden && e.textContent)(document.getElementById('error'))")
        try:
            sentence = until(shown, "the error sentence")
        except TimeoutError:
            sentence = ""
        check("a wrong key shows the plain sentence", sentence == WRONG_LINK, sentence)
        check("and offers nothing", browser.eval("document.getElementById('offer').hidden") and
              browser.eval("document.querySelectorAll('#files li, #files button').length") == 0 and
              not any(name in browser.eval("document.body.innerText") for name in names))
        browser.screenshot(shots, "web_page_wrong_key.png")
        check("nothing was downloaded for it", browser.take_event("Browser.downloadWillBegin") is None)
    finally:
        browser.close()


def fetch(chromium, url, files):
    """One file by its Download button, or several by "Download all"; how long it took."""
    global LIMIT
    browser = Browser(chromium)
    try:
        browser.go(url)
        names = [name for name, _ in files]
        until(lambda: all(browser.eval("!!(%s)" % row_of(name)) for name in names), "the list")
        offered = {x["name"]: x for x in rows(browser)}
        for name in names:
            if not offered[name]["button"]:
                check("%s is offered for download" % name, False, json.dumps(offered[name]))
                return
        began = time.monotonic()
        browser.tap(row_of(names[0]) + ".querySelector('button')" if len(names) == 1 else "document.getElementById('all')")
        LIMIT = 600
        for _ in names:
            try:
                suggested, data = browser.wait_download()
            except TimeoutError as e:
                check("every file saved", False, "%s; the lines: %s" % (e, json.dumps(rows(browser))))
                return
            path = dict(files).get(suggested)
            check("%s saved intact after %.1f s" % (suggested, time.monotonic() - began),
                  data is not None and path is not None and same_bytes(data, path),
                  "%s bytes saved; the lines: %s" % (None if data is None else len(data), json.dumps(rows(browser))))
    finally:
        browser.close()


# ---- sending from the page to the computer

UPLOAD_TEXT = "Meet at 6 — café “Été”\nsecond line\t<b>not bold</b>"
LOST = "Connection lost. Trying again…"


class CutProxy:
    """Forwards 127.0.0.1:PORT to a host; once cut_after bytes went up (None: never), every
    connection open then goes silent, as when a phone's Wi-Fi goes: nothing more passes either way
    and neither side is told. New connections are refused for pause seconds, then forwarded again.
    While slow, each connection forwards at most 64 KiB every slow seconds each way (a slow link
    for every request of the page and of its workers, which DevTools' throttling does not reach)."""

    def __init__(self, target, cut_after, pause=0):
        self.target = target
        self.cut_after = cut_after
        self.pause = pause
        self.slow = 0
        self.sent = 0
        self.cut_at = None
        self.lock = threading.Lock()
        self.open = set()
        self.silent = set()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _reset(sock):
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        except OSError:
            pass

    def _refusing(self):
        return self.cut_at is not None and time.monotonic() < self.cut_at + self.pause

    def _accept(self):
        while True:
            client, _ = self.listener.accept()
            if self._refusing():
                self._reset(client)
                continue
            try:
                upstream = socket.create_connection(self.target, timeout=10)
                upstream.settimeout(None)
            except OSError:
                self._reset(client)
                continue
            with self.lock:
                self.open.update((client, upstream))
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, source, sink, up):
        try:
            while True:
                data = source.recv(65536)
                with self.lock:
                    if source in self.silent:
                        if not data:
                            return  # left open: the other side hears nothing
                        continue
                    if up and data and self.cut_after is not None:
                        self.sent += len(data)
                        if self.cut_at is None and self.sent >= self.cut_after:
                            self.cut_at = time.monotonic()
                            self.silent.update(self.open)
                            self.open.clear()
                            continue
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
                if self.slow:
                    time.sleep(self.slow)
        except OSError:
            pass


def set_files(browser, selector, paths):
    root = browser.send("DOM.getDocument", {"depth": 0}, browser.session)["root"]["nodeId"]
    node = browser.send("DOM.querySelector", {"nodeId": root, "selector": selector}, browser.session)["nodeId"]
    browser.send("DOM.setFileInputFiles", {"files": paths, "nodeId": node}, browser.session)


def picked(browser):
    return browser.eval("[...document.querySelectorAll('#picked li')].map(li => ({"
                        " name: li.querySelector('.name').textContent, meta: li.querySelector('.meta').textContent,"
                        " state: li.dataset.state, remove: !!li.querySelector('button.remove') }))")


def send_status(browser):
    return browser.eval("(e => ({ text: e.hidden ? '' : e.textContent, busy: e.classList.contains('busy'),"
                        " bad: e.classList.contains('bad') }))(document.getElementById('sendStatus'))")


class HostLog:
    """What web_page_host printed, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.taken = 0

    def lines(self):
        with open(self.path, encoding="utf-8", errors="replace") as log:
            return log.read().splitlines()

    def next_end(self):
        """The saved paths and the end of the next transfer that ended, and the texts before it."""
        def ended():
            lines = self.lines()[self.taken:]
            for i, line in enumerate(lines):
                if line.startswith("ended "):
                    return lines[:i + 1]
            return None
        lines = until(ended, "the computer's side of the transfer to end")
        self.taken += len(lines)
        saved = [line[len("saved "):] for line in lines if line.startswith("saved ")]
        texts = [json.loads(line.split(": ", 1)[1]) for line in lines if line.startswith("text from ")]
        return saved, lines[-1][len("ended "):], texts

    def count(self, word):
        return sum(1 for line in self.lines() if line == word)


def watch_send(browser, condition, what, seen, limit=LIMIT):
    """Polls the send status until condition(status) holds; every sentence shown meanwhile goes
    into seen."""
    def step():
        status = send_status(browser)
        if status["text"] and (not seen or seen[-1] != status["text"]):
            seen.append(status["text"])
        return status if condition(status) else None
    return until(step, what, limit)


def file_saved_as(saved, name, folder=None):
    """The saved path of a file by its name (and its folder's last parts), or None."""
    for path in saved:
        parts = path.split("/")
        if parts[-1] != name:
            continue
        if folder is None or "/".join(parts[-1 - len(folder.split("/")):-1]) == folder:
            return path
    return None


def check_upload(chromium, url, device, shots, host_out, files, folder, big):
    log = HostLog(host_out)
    direct = url
    proxy, url = through_proxy(url)
    browser = Browser(chromium)
    try:
        browser.go(url)
        until(lambda: browser.eval("!document.getElementById('send').hidden"), "the send part")
        check("the page offers to send to the computer",
              browser.eval("document.getElementById('sendTo').textContent") == "Send to " + device)
        check("Send waits for something to send", browser.eval("document.getElementById('sendButton').disabled"))

        set_files(browser, "#pickFiles", files)
        set_files(browser, "#pickFolder", [folder])
        folder_files = []
        for top, _, names in os.walk(folder):
            for name in names:
                folder_files.append(os.path.join(top, name))
        names = [os.path.basename(path) for path in files] + [os.path.basename(path) for path in folder_files]
        try:
            rows_now = until(lambda: (lambda r: r if len(r) == len(names) else None)(picked(browser)), "the chosen files")
        except TimeoutError:
            rows_now = picked(browser)
        check("the chosen files and the folder's are listed by name",
              sorted(r["name"] for r in rows_now) == sorted(names), json.dumps(rows_now))
        top = os.path.basename(folder.rstrip("/"))
        inner = os.path.relpath(os.path.dirname(folder_files[0]), os.path.dirname(folder.rstrip("/")))
        check("a folder's file shows the folder it is in",
              any(r["meta"].endswith("in " + inner) for r in rows_now), json.dumps(rows_now))

        # A text over the limit is refused in words before anything is sent.
        browser.eval("(t => { t.value = 'x'.repeat(65537); t.dispatchEvent(new Event('input')); })"
                     "(document.getElementById('text'))")
        note = browser.eval("(e => !e.hidden && e.textContent)(document.getElementById('textNote'))")
        check("a text over 64 KB is refused in words", bool(note) and "64 KB" in note, str(note))
        check("and Send cannot be tapped", browser.eval("document.getElementById('sendButton').disabled"))
        browser.eval("document.getElementById('sendButton').scrollIntoView({block: 'end'})")
        browser.screenshot(shots, "web_page_upload_text_too_long.png")
        browser.eval("(t => { t.value = ''; t.dispatchEvent(new Event('input')); t.focus(); })"
                     "(document.getElementById('text'))")
        browser.send("Input.insertText", {"text": UPLOAD_TEXT}, browser.session)
        check("the text is typed", browser.eval("document.getElementById('text').value") == UPLOAD_TEXT)
        browser.screenshot(shots, "web_page_upload_chosen.png")

        # A slow link, so that the waiting and the progress can be seen on the way.
        proxy.slow = 0.1
        browser.tap("document.getElementById('sendButton')")
        seen = []
        waiting = "Waiting for %s to accept…" % device
        try:
            watch_send(browser, lambda s: s["text"] == waiting, "the waiting sentence", seen)
            browser.screenshot(shots, "web_page_upload_waiting.png")
        except TimeoutError:
            pass
        check("Send waits for the computer to accept", waiting in seen, json.dumps(seen))
        check("Cancel is offered meanwhile", browser.eval("!document.getElementById('cancel').hidden"))
        moving = lambda: browser.eval("[...document.querySelectorAll('#picked li')].some(li => li.dataset.state"
                                      " === 'sending' && li.querySelector('progress').value > 0)")
        try:
            until(moving, "the progress of a file")
            browser.screenshot(shots, "web_page_uploading.png")
            shown = True
        except TimeoutError:
            shown = False
        check("a file's progress is shown", shown, json.dumps(picked(browser)))
        proxy.slow = 0
        try:
            end = watch_send(browser, lambda s: not s["busy"], "the end", seen, 120)
        except TimeoutError:
            end = send_status(browser)
        check("the page says Done once the computer has everything",
              end["text"].startswith("Done.") and device in end["text"], json.dumps(seen))
        check("Done came only after the sending", seen.index(end["text"]) == len(seen) - 1 and len(seen) >= 2,
              json.dumps(seen))
        browser.screenshot(shots, "web_page_upload_done.png")
        saved, outcome, texts = log.next_end()
        check("the computer accepted and kept every file", outcome == "completed" and len(saved) == len(names),
              "%s %s" % (outcome, json.dumps(saved)))
        for path in files:
            at = file_saved_as(saved, os.path.basename(path))
            check("%s arrived with its bytes" % os.path.basename(path), at is not None and files_equal(at, path),
                  str(at))
        for path in folder_files:
            rel = os.path.relpath(os.path.dirname(path), os.path.dirname(folder.rstrip("/")))
            at = file_saved_as(saved, os.path.basename(path), rel.split("/", 1)[1] if "/" in rel else None)
            check("%s arrived in its folder with its bytes" % os.path.relpath(path, folder),
                  at is not None and files_equal(at, path) and ("/" + top) in at, str(at))
        check("the text arrived as typed", texts == [UPLOAD_TEXT], json.dumps(texts))
        check("every line says sent, and the text is cleared for the next",
              all(r["state"] == "sent" for r in picked(browser)) and
              browser.eval("document.getElementById('text').value") == "", json.dumps(picked(browser)))

        # Refused by the computer: one sentence, and the choice is kept for another try.
        set_files(browser, "#pickFiles", files[:1])
        until(lambda: len(picked(browser)) == 1, "the chosen file")
        browser.tap("document.getElementById('sendButton')")
        seen = []
        try:
            end = watch_send(browser, lambda s: s["bad"] and not s["busy"], "the refusal", seen)
        except TimeoutError:
            end = send_status(browser)
        sentence = end["text"]
        check("a refused offer shows one plain sentence",
              sentence.endswith(".") and "\n" not in sentence and sentence.count(". ") == 0 and
              ("declined" in sentence or "refused" in sentence.lower()), json.dumps(seen))
        check("the computer did refuse it", log.count("refused") == 1)
        check("the file stays chosen to try again", [r["state"] for r in picked(browser)] == ["picked"],
              json.dumps(picked(browser)))
        browser.screenshot(shots, "web_page_upload_refused.png")

        # Cancelled from the page while the computer has not answered: nothing is accepted.
        browser.tap("document.getElementById('sendButton')")
        seen = []
        try:
            watch_send(browser, lambda s: s["text"] == waiting, "the waiting sentence", seen)
        except TimeoutError:
            pass
        browser.tap("document.getElementById('cancel')")
        try:
            end = watch_send(browser, lambda s: not s["busy"], "the cancel", seen)
        except TimeoutError:
            end = send_status(browser)
        check("Cancel while waiting ends it in a sentence", end["text"] == "Cancelled; nothing more was sent.",
              json.dumps(seen))
        try:
            until(lambda: log.count("gone before its answer") == 1, "the host's answer to find the offer gone")
            gone = True
        except TimeoutError:
            gone = False
        check("and the computer took nothing of it", gone and log.count("accepted") == 1 and
              not any(line.startswith("ended ") for line in log.lines()[log.taken:]))
        browser.tap("document.getElementById('clear')")
        check("no script error and no security report", not browser.problems, json.dumps(browser.problems)[:2000])

        # The connection cut mid-file: the page keeps trying and the file still arrives whole.
        host, port = direct.split("/")[2].split(":")
        proxy = CutProxy((host, int(port)), cut_after=os.path.getsize(big) // 3, pause=3)
        browser.go(direct.replace("%s:%s" % (host, port), "127.0.0.1:%d" % proxy.port, 1))
        until(lambda: browser.eval("!document.getElementById('send').hidden"), "the send part")
        set_files(browser, "#pickFiles", [big])
        until(lambda: len(picked(browser)) == 1, "the chosen file")
        browser.tap("document.getElementById('sendButton')")
        seen = []
        try:
            watch_send(browser, lambda s: s["text"] == LOST, "the lost connection", seen)
            browser.screenshot(shots, "web_page_upload_lost.png")
        except TimeoutError:
            pass
        check("a cut connection is said, and tried again", LOST in seen, json.dumps(seen))
        try:
            end = watch_send(browser, lambda s: not s["busy"], "the end", seen, 120)
        except TimeoutError:
            end = send_status(browser)
        check("the upload still ends Done", end["text"].startswith("Done."), json.dumps(seen))
        check("the connection was cut mid-file", proxy.cut_at is not None)
        saved, outcome, _ = log.next_end()
        at = file_saved_as(saved, os.path.basename(big))
        check("the file cut mid-way arrived with its bytes", outcome == "completed" and at is not None and
              files_equal(at, big), "%s %s" % (outcome, at))
        # The cut connections are logged as failed loads; anything else would be the page's.
        others = [p for p in browser.problems if not p.startswith("Failed to load resource: net::ERR_")]
        check("no script error after the cut", not others, json.dumps(others)[:2000])
    finally:
        browser.close()


def files_equal(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(1 << 20), y.read(1 << 20)
            if p != q:
                return False
            if not p:
                return True


# ---- what travelled

def tcp_streams(pcap_path):
    """The payload of each TCP direction in a capture (Ethernet, IPv4), in sequence order."""
    with open(pcap_path, "rb") as capture:
        data = capture.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    link = struct.unpack(order + "I", data[20:24])[0]
    at = 24
    segments = {}
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(order + "IIII", data[at:at + 16])
        packet = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        ip = packet[14:] if link == 1 else packet[16:] if link == 113 else packet
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0] or len(ip)
        tcp = ip[ihl:total]
        if len(tcp) < 20:
            continue
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        payload = tcp[(tcp[12] >> 4) * 4:]
        if payload:
            segments.setdefault((ip[12:16], sport, ip[16:20], dport), {})[seq] = payload
    streams = []
    for pieces in segments.values():
        stream = bytearray()
        first = min(pieces)
        end = first
        for seq in sorted(pieces, key=lambda s: (s - first) & 0xffffffff):
            offset = (seq - first) & 0xffffffff
            piece = pieces[seq]
            if offset + len(piece) <= end - first:
                continue
            stream += piece[max(0, end - first - offset):]
            end = first + len(stream)
        streams.append(bytes(stream))
    return data, streams


def check_capture(pcap_path, words, paths):
    raw, streams = tcp_streams(pcap_path)
    check("the capture holds the upload's traffic", sum(map(len, streams)) > sum(os.path.getsize(p) for p in paths),
          "%d bytes in %d streams" % (sum(map(len, streams)), len(streams)))
    for word in words:
        encoded = word.encode()
        check("no %r in what travelled" % word,
              raw.find(encoded) < 0 and all(s.find(encoded) < 0 for s in streams))
    # Any 32-byte run of a file holds a whole 16-byte block at a multiple of 16: every 16-byte
    # window of the traffic is looked up among the files' blocks, and a hit is widened to see
    # whether 32 bytes match.
    blocks = {}
    contents = []
    for path in paths:
        with open(path, "rb") as f:
            content = f.read()
        contents.append(content)
        for i in range(0, len(content) - 15, 16):
            blocks.setdefault(content[i:i + 16], (len(contents) - 1, i))
    leaks = []
    for stream in streams:
        for i in range(len(stream) - 15):
            hit = blocks.get(stream[i:i + 16])
            if hit is None:
                continue
            content, j = contents[hit[0]], hit[1]
            back = 0
            while back < j and back < i and stream[i - back - 1] == content[j - back - 1]:
                back += 1
            ahead = 16
            while j + ahead < len(content) and i + ahead < len(stream) and stream[i + ahead] == content[j + ahead]:
                ahead += 1
            if back + ahead >= 32:
                leaks.append("%s at %d" % (os.path.basename(paths[hit[0]]), j - back))
    check("no 32-byte run of any file in what travelled", not leaks, ", ".join(leaks[:5]))


# ---- timings for bench/web_bench.sh
# DevTools' Network domain copies every request body it sees (34 ms for a 1 MiB PUT instead of
# 4), so each timing turns it off once the page is loaded.

# A person taps a moment after the page shows, not the instant it does.
TAP_AFTER = 1.0


def time_upload(chromium, url, path, host_out):
    """Seconds from Send to Done for one file sent through the page."""
    global LIMIT
    log = HostLog(host_out)
    log.taken = len(log.lines())
    browser = Browser(chromium)
    try:
        browser.go(url)
        browser.send("Network.disable", {}, browser.session)
        until(lambda: browser.eval("!document.getElementById('send').hidden"), "the send part")
        set_files(browser, "#pickFiles", [path])
        until(lambda: len(picked(browser)) == 1, "the chosen file")
        LIMIT = 1800
        time.sleep(TAP_AFTER)  # as for a download
        began = time.monotonic()
        browser.tap("document.getElementById('sendButton')")
        end = watch_send(browser, lambda s: not s["busy"] and s["text"], "the end", [], LIMIT)
        seconds = time.monotonic() - began
        check("sent through the page: %s" % end["text"], end["text"].startswith("Done."))
        _, outcome, _ = log.next_end()
        check("the computer kept it", outcome == "completed", outcome)
        print("seconds %.3f" % seconds, flush=True)
    finally:
        browser.close()


PLAIN_UPLOAD = """(async (chunk, inFlight) => {
  const file = document.getElementById('pick').files[0];
  const began = performance.now();
  if (!chunk) {
    const r = await fetch('/up?at=0', { method: 'PUT', body: file });
    if (!r.ok) throw new Error('HTTP ' + r.status);
  } else {
    let next = 0;
    const one = async () => {
      while (next < file.size) {
        const at = next;
        next += chunk;
        const body = await file.slice(at, at + chunk).arrayBuffer();
        const r = await fetch('/up?at=' + at, { method: 'PUT', body: body });
        if (!r.ok) throw new Error('HTTP ' + r.status);
        await r.arrayBuffer();
      }
    };
    const all = [];
    for (let i = 0; i < inFlight; ++i) all.push(one());
    await Promise.all(all);
  }
  return (performance.now() - began) / 1000;
})(%d, %d)"""


def time_plain_upload(chromium, base, path, chunk, in_flight=1):
    """Seconds for the same browser to PUT the file unsealed: whole, or in pieces of chunk read
    like the page reads them, in_flight at once."""
    browser = Browser(chromium)
    try:
        browser.go(base + "/")
        browser.send("Network.disable", {}, browser.session)
        set_files(browser, "#pick", [path])
        seconds = browser.eval(PLAIN_UPLOAD % (chunk, in_flight))
        print("seconds %.3f" % seconds, flush=True)
    finally:
        browser.close()


def time_download(chromium, url, name, path):
    """Seconds from Download to the saved file, through the page."""
    global LIMIT
    browser = Browser(chromium)
    try:
        browser.go(url)
        browser.send("Network.disable", {}, browser.session)
        until(lambda: browser.eval("!!(%s)" % row_of(name)), "the list")
        LIMIT = 1800
        # A person taps a moment after the list shows, not the instant it does: by then the page
        # has the workers it started with it ready. The plain link gets the same moment, and both
        # are clicked the same way.
        time.sleep(TAP_AFTER)
        # When the page has every chunk open and hands the file to the browser to save.
        browser.eval("(r => { window.zuvoBegan = performance.now(); new MutationObserver(() => {"
                     " if (r.dataset.state === 'saved') window.zuvoHanded = performance.now(); })"
                     ".observe(r, {attributes: true}); })(%s)" % row_of(name))
        began = time.monotonic()
        browser.eval(row_of(name) + ".querySelector('button').click()")
        _, data = browser.wait_download()
        seconds = time.monotonic() - began
        handed = browser.eval("(window.zuvoHanded - window.zuvoBegan) / 1000")
        check("saved intact", data is not None and same_bytes(data, path))
        print("handed %.3f" % handed, flush=True)
        print("seconds %.3f" % seconds, flush=True)
    finally:
        browser.close()


def time_plain_download(chromium, base, path):
    """Seconds for the same browser to save the file from a plain link."""
    global LIMIT
    browser = Browser(chromium)
    try:
        browser.go(base + "/")
        browser.send("Network.disable", {}, browser.session)
        LIMIT = 1800
        time.sleep(TAP_AFTER)
        began = time.monotonic()
        browser.eval("(a => { a.href = '/file'; a.download = 'plain.bin'; document.body.append(a); a.click(); })"
                     "(document.createElement('a'))")
        _, data = browser.wait_download()
        seconds = time.monotonic() - began
        check("saved intact", data is not None and same_bytes(data, path))
        print("seconds %.3f" % seconds, flush=True)
    finally:
        browser.close()


def expected_size(size):
    units = ["B", "KB", "MB", "GB", "TB"]
    value, unit = float(size), 0
    while value >= 1024 and unit < 4:
        value /= 1024
        unit += 1
    decimals = 1 if value < 10 and unit > 0 else 0
    scale = 10 ** decimals
    return "%.*f %s" % (decimals, int(value * scale + 0.5) / scale, units[unit])


def main(argv):
    if len(argv) >= 5 and argv[0] == "fetch":
        fetch(argv[1], argv[2], list(zip(argv[3::2], argv[4::2])))
    elif len(argv) >= 6 and argv[0] == "check":
        chromium, url, device, shots = argv[1:5]
        rest = argv[5:]
        big = None
        if "--big" in rest:
            at = rest.index("--big")
            big = rest[at + 1]
            del rest[at:at + 2]
        text = None
        if "--text" in rest:
            at = rest.index("--text")
            text = rest[at + 1]
            del rest[at:at + 2]
        check_page(chromium, url, device, shots, list(zip(rest[0::2], rest[1::2])), big, text)
    elif len(argv) >= 9 and argv[0] == "upload":
        chromium, url, device, shots, host_out = argv[1:6]
        check_upload(chromium, url, device, shots, host_out, argv[6:-2], argv[-2], argv[-1])
    elif len(argv) >= 3 and argv[0] == "capture":
        words = []
        rest = argv[2:]
        while "--word" in rest:
            at = rest.index("--word")
            words.append(rest[at + 1])
            del rest[at:at + 2]
        check_capture(argv[1], words, rest)
    elif len(argv) == 5 and argv[0] == "time-upload":
        time_upload(*argv[1:])
    elif len(argv) in (5, 6) and argv[0] == "time-plain-upload":
        time_plain_upload(argv[1], argv[2], argv[3], *map(int, argv[4:]))
    elif len(argv) == 5 and argv[0] == "time-download":
        time_download(*argv[1:])
    elif len(argv) == 4 and argv[0] == "time-plain-download":
        time_plain_download(*argv[1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
