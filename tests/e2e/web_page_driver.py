"""Zuvo's browser page in headless Chromium at phone size, driven over the DevTools protocol.

  web_page_driver.py check CHROMIUM URL DEVICE SHOTS [--big NAME] NAME PATH [NAME PATH]...
      The list, one Download, "Download all", a wrong token, a wrong key; the files saved are
      compared byte for byte with PATH. SHOTS: a folder for screenshots, or "" for none.
  web_page_driver.py fetch CHROMIUM URL NAME PATH [NAME PATH]...
      Downloads NAME alone (or all named by "Download all") and compares each with its PATH, to
      find the largest files the page holds.

Prints one "ok"/"FAIL" line per check and exits 1 when any failed. Run it only on a test host.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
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


def check_page(chromium, url, device, shots, files, big):
    names = [name for name, _ in files]
    originals = dict(files)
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
        browser.screenshot(shots, "web_page_list.png")

        # A slow link for the first file, so that its progress can be seen on the way.
        single = names[0]
        browser.send("Network.emulateNetworkConditions",
                     {"offline": False, "latency": 0, "downloadThroughput": 2000000, "uploadThroughput": -1},
                     browser.session)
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
        browser.send("Network.emulateNetworkConditions",
                     {"offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1}, browser.session)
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
        check_page(chromium, url, device, shots, list(zip(rest[0::2], rest[1::2])), big)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
