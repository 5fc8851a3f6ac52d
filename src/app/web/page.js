// Zuvo's page in a phone's browser: lists the files the computer offers and saves them on the
// phone. Every body to and from Zuvo is nonce || nacl.secretbox(kind || payload) under the key in
// this page's fragment, which the browser never sends. Names arrive as text and are shown as text.
(function () {
  "use strict";

  const KIND_REQUEST = 0x01;
  const KIND_RESPONSE = 0x02;
  const KIND_CHUNK = 0x04;
  const NONCE_BYTES = 24;
  const TAG_BYTES = 16;
  const KEY_BYTES = 32;
  const POLL_MS = 2000;
  const RETRY_MS = 1000;
  const CHUNK_TRIES = 3;
  const IN_FLIGHT = 3;
  const MAX_JSON_BYTES = 4 * 1024 * 1024;
  const MAX_FILES = 10000;
  const MAX_NAME_CHARS = 1000;
  const MAX_DEVICE_CHARS = 200;
  // The most this page holds in the browser's memory at once, so the largest file it saves.
  // Headless Chromium at phone size saved 500 MiB this way and silently dropped 512 MiB; a phone
  // has less to spare.
  const SIZE_LIMIT = 256 * 1024 * 1024;
  // How long a saved file's object URL stays open for its download to take it.
  const HOLD_MS = 10000;

  const WRONG_LINK = "This link no longer works. Open Phone without Zuvo? on the computer again.";
  const TOO_MANY = "Too many phones are using this link right now. Close it on another phone, then reload this page.";
  const UNREADABLE = "The computer sent something this page cannot read. Update Zuvo on the computer.";
  const NO_SEALING = "This page did not load completely. Reload it.";

  const encoder = new TextEncoder();
  const decoder = new TextDecoder("utf-8", { fatal: true });
  const byId = (id) => document.getElementById(id);
  const ui = {
    from: byId("from"),
    device: byId("device"),
    status: byId("status"),
    offer: byId("offer"),
    count: byId("count"),
    all: byId("all"),
    files: byId("files"),
    error: byId("error"),
  };

  let key = null;
  let deviceName = "";
  let chunkSize = 1048576;
  let stopped = false;
  let pollTimer = 0;
  let empty = null;
  const rows = new Map(); // file id -> Row, in the order last listed
  const queue = [];
  let working = false;
  let batch = null; // the rows "Download all" took, while they download
  let held = 0; // bytes of saved files whose object URLs are still open
  let roomMade = null;
  const seenNonces = new Set();
  const downloads = new AbortController();

  // A failure that ends the page with one sentence, or a passing one worth another try.
  class Fatal extends Error {}
  class Passing extends Error {}
  class Gone extends Error {}
  class Damaged extends Error {}

  function httpFailure(status) {
    if (status === 503) return new Fatal(TOO_MANY);
    if (status === 429 || status >= 500) return new Passing("HTTP " + status);
    return new Fatal(WRONG_LINK);
  }

  // ---- sealing

  function decodeKey(hash) {
    const text = hash.charAt(0) === "#" ? hash.slice(1) : hash;
    if (!/^[A-Za-z0-9_-]{43}$/.test(text)) return null;
    const binary = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "=");
    if (binary.length !== KEY_BYTES) return null;
    const bytes = new Uint8Array(KEY_BYTES);
    for (let i = 0; i < KEY_BYTES; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function seal(kind, payload) {
    const plain = new Uint8Array(1 + payload.length);
    plain[0] = kind;
    plain.set(payload, 1);
    const nonce = nacl.randomBytes(NONCE_BYTES);
    const box = nacl.secretbox(plain, nonce, key);
    const body = new Uint8Array(NONCE_BYTES + box.length);
    body.set(nonce);
    body.set(box, NONCE_BYTES);
    return body;
  }

  // The payload after the kind byte, or null when the body does not open, is of another kind or
  // repeats a nonce already seen.
  function open(body, kind) {
    if (body.length < NONCE_BYTES + TAG_BYTES + 1) return null;
    const nonce = body.subarray(0, NONCE_BYTES);
    const plain = nacl.secretbox.open(body.subarray(NONCE_BYTES), nonce, key);
    if (!plain || plain[0] !== kind) return null;
    let tag = "";
    for (let i = 0; i < NONCE_BYTES; ++i) tag += String.fromCharCode(nonce[i]);
    if (seenNonces.has(tag)) return null;
    seenNonces.add(tag);
    return plain.subarray(1);
  }

  function u32(bytes, at) {
    return ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
  }

  // ---- talking to Zuvo

  // The whole body, refused past limit bytes.
  async function readBounded(response, limit) {
    const length = Number(response.headers.get("Content-Length"));
    if (length > limit) throw new Damaged();
    if (!response.body) {
      const whole = new Uint8Array(await response.arrayBuffer());
      if (whole.length > limit) throw new Damaged();
      return whole;
    }
    const reader = response.body.getReader();
    const pieces = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        reader.cancel();
        throw new Damaged();
      }
      pieces.push(value);
    }
    if (pieces.length === 1) return pieces[0];
    const body = new Uint8Array(total);
    let at = 0;
    for (const piece of pieces) {
      body.set(piece, at);
      at += piece.length;
    }
    return body;
  }

  async function call(message) {
    const body = seal(KIND_REQUEST, encoder.encode(JSON.stringify(message)));
    let response;
    try {
      response = await fetch("api", {
        method: "POST",
        body: body,
        cache: "no-store",
        credentials: "omit",
        headers: { "Content-Type": "application/octet-stream" },
      });
    } catch (e) {
      throw new Passing(String(e));
    }
    if (!response.ok) throw httpFailure(response.status);
    let payload;
    try {
      payload = open(await readBounded(response, MAX_JSON_BYTES), KIND_RESPONSE);
    } catch (e) {
      if (e instanceof Damaged) throw new Fatal(UNREADABLE);
      throw new Passing(String(e));
    }
    if (!payload) throw new Fatal(WRONG_LINK);
    let answer;
    try {
      answer = JSON.parse(decoder.decode(payload));
    } catch (e) {
      throw new Fatal(UNREADABLE);
    }
    if (!answer || typeof answer !== "object" || Array.isArray(answer)) throw new Fatal(UNREADABLE);
    return answer;
  }

  // The offered files, checked, or null.
  function readFiles(list) {
    if (!Array.isArray(list) || list.length > MAX_FILES) return null;
    const files = [];
    const ids = new Set();
    for (const item of list) {
      if (!item || typeof item !== "object") return null;
      const { id, name, size, type } = item;
      if (!Number.isSafeInteger(id) || id < 0 || id > 0xffffffff || ids.has(id)) return null;
      if (typeof name !== "string" || name.length === 0 || name.length > MAX_NAME_CHARS) return null;
      if (!Number.isSafeInteger(size) || size < 0) return null;
      const plainType = typeof type === "string" && type.length <= 200 && /^[\w.+-]+\/[\w.+-]+$/.test(type);
      ids.add(id);
      files.push({ id: id, name: name, size: size, type: plainType ? type : "application/octet-stream" });
    }
    return files;
  }

  function browserName() {
    const ua = navigator.userAgent;
    const pick = (pattern, name) => {
      const found = ua.match(pattern);
      return found ? name + " " + found[1] : "";
    };
    const browser =
      pick(/SamsungBrowser\/(\d+)/, "Samsung Internet") ||
      pick(/EdgA?\/(\d+)/, "Edge") ||
      pick(/(?:Firefox|FxiOS)\/(\d+)/, "Firefox") ||
      pick(/(?:OPR|OPT)\/(\d+)/, "Opera") ||
      pick(/(?:Chrome|CriOS)\/(\d+)/, "Chrome") ||
      pick(/Version\/(\d+)[\d.]* (?:Mobile\/\S+ )?Safari/, "Safari") ||
      "A browser";
    const system = /Android/.test(ua)
      ? "Android"
      : /iPhone|iPad|iPod/.test(ua)
      ? "iOS"
      : /Windows/.test(ua)
      ? "Windows"
      : /CrOS/.test(ua)
      ? "ChromeOS"
      : /Mac OS X/.test(ua)
      ? "macOS"
      : /Linux/.test(ua)
      ? "Linux"
      : "";
    return (system ? browser + " on " + system : browser).slice(0, 200);
  }

  // ---- what the page shows

  function formatBytes(bytes) {
    const units = ["B", "KB", "MB", "GB", "TB"];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < 4) {
      value /= 1024;
      ++unit;
    }
    const decimals = value < 10 && unit > 0 ? 1 : 0;
    const scale = decimals ? 10 : 1;
    return (Math.floor(value * scale + 0.5) / scale).toFixed(decimals) + " " + units[unit];
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setStatus(text, busy) {
    ui.status.hidden = !text;
    ui.status.textContent = text || "";
    ui.status.classList.toggle("busy", !!busy);
  }

  function fail(sentence) {
    if (stopped) return;
    stopped = true;
    clearTimeout(pollTimer);
    downloads.abort();
    queue.length = 0;
    ui.offer.hidden = true;
    ui.files.replaceChildren();
    rows.clear();
    setStatus("");
    ui.error.textContent = sentence;
    ui.error.hidden = false;
  }

  // One listed file: its line and where its download stands.
  class Row {
    constructor(file) {
      this.file = file;
      this.state = file.size > SIZE_LIMIT ? "big" : "ready"; // waiting, loading, saved, failed
      this.done = 0;
      this.note = "";
      this.node = element("li");
      this.render();
    }

    update(file) {
      if (file.name === this.file.name && file.size === this.file.size && file.type === this.file.type) return;
      if (this.state === "loading" || this.state === "waiting") return;
      this.file = file;
      this.state = file.size > SIZE_LIMIT ? "big" : "ready";
      this.note = "";
      this.render();
    }

    set(state, note) {
      this.state = state;
      this.note = note || "";
      this.render();
    }

    progress(done) {
      this.done = done;
      const fraction = this.file.size ? done / this.file.size : 1;
      if (this.bar) this.bar.value = fraction;
      if (this.percent) this.percent.textContent = Math.floor(fraction * 100) + "%";
    }

    render() {
      const node = this.node;
      node.replaceChildren();
      this.bar = null;
      this.percent = null;
      node.dataset.state = this.state;
      node.append(element("p", "name", this.file.name), element("p", "meta", formatBytes(this.file.size)));
      if (this.state === "ready" || this.state === "failed") {
        const button = element("button", "action quiet", this.state === "failed" ? "Try again" : "Download");
        button.type = "button";
        button.addEventListener("click", () => enqueue([this]));
        node.append(button);
      } else if (this.state === "waiting") {
        node.append(element("span", "action percent", "Waiting"));
      } else if (this.state === "loading") {
        this.percent = element("span", "action percent", "0%");
        this.bar = element("progress");
        this.bar.max = 1;
        this.bar.setAttribute("aria-label", this.file.name);
        node.append(this.percent, this.bar);
        this.progress(this.done);
      } else if (this.state === "saved") {
        node.append(element("span", "action done", "Saved ✓"));
      } else if (this.state === "big") {
        this.note = "Too big to save in a browser; the limit is " + formatBytes(SIZE_LIMIT) + ".";
      }
      if (this.note) node.append(element("p", this.state === "big" || this.state === "failed" ? "note bad" : "note", this.note));
    }
  }

  function showFiles(files) {
    const listed = new Set();
    for (const file of files) {
      listed.add(file.id);
      const row = rows.get(file.id);
      if (row) row.update(file);
      else rows.set(file.id, new Row(file));
    }
    for (const [id, row] of rows) {
      if (listed.has(id) || row.state === "loading") continue;
      const waiting = queue.indexOf(row);
      if (waiting >= 0) queue.splice(waiting, 1);
      rows.delete(id);
    }
    // Listed order first, then any download still running for a file no longer listed.
    const order = files.map((file) => rows.get(file.id));
    for (const row of rows.values()) if (!listed.has(row.file.id)) order.push(row);
    const children = ui.files.children;
    const same = children.length === order.length && order.every((row, i) => children[i] === row.node);
    if (!same) ui.files.replaceChildren(...order.map((row) => row.node));

    let total = 0;
    for (const file of files) total += file.size;
    const count = files.length === 1 ? "1 file" : files.length + " files";
    ui.count.textContent = files.length ? count + " · " + formatBytes(total) : "Files";
    if (!files.length && !empty) {
      empty = element("p", "empty", "Nothing offered yet. Choose files in Zuvo on " + deviceName + " and they appear here.");
      ui.offer.append(empty);
    } else if (files.length && empty) {
      empty.remove();
      empty = null;
    }
    refreshAll();
    ui.offer.hidden = false;
  }

  function refreshAll() {
    let left = 0;
    for (const row of rows.values()) if (row.state === "ready" || row.state === "failed") ++left;
    // Offered while two or more files are left to download.
    ui.all.hidden = left < 2;
  }

  // ---- downloading

  function enqueue(list) {
    for (const row of list) {
      if (row.state !== "ready" && row.state !== "failed") continue;
      row.set("waiting");
      queue.push(row);
    }
    refreshAll();
    if (!working) work();
  }

  async function work() {
    working = true;
    refreshAll();
    while (queue.length && !stopped) {
      const row = queue.shift();
      if (!rows.has(row.file.id)) continue;
      // The files saved just before still take the browser's memory until their URLs close.
      while (held > 0 && held + row.file.size > SIZE_LIMIT && !stopped) {
        await new Promise((resolve) => (roomMade = resolve));
      }
      if (stopped) break;
      await download(row);
    }
    working = false;
    if (batch && !stopped) {
      const taken = [...batch];
      batch = null;
      if (taken.every((row) => row.state === "saved")) {
        setStatus("Saved " + taken.length + " files. They are in this browser’s downloads.");
      }
    }
    refreshAll();
  }

  async function fetchChunk(file, index, want) {
    for (let attempt = 1; ; ++attempt) {
      try {
        let response;
        try {
          response = await fetch("down/" + file.id + "/" + index, {
            cache: "no-store",
            credentials: "omit",
            signal: downloads.signal,
          });
        } catch (e) {
          throw new Passing(String(e));
        }
        if (response.status === 404) throw new Gone();
        if (!response.ok) throw httpFailure(response.status);
        const payload = open(await readBounded(response, NONCE_BYTES + TAG_BYTES + 9 + want), KIND_CHUNK);
        if (!payload || payload.length !== 8 + want || u32(payload, 0) !== file.id || u32(payload, 4) !== index) {
          throw new Damaged();
        }
        return new Blob([payload.subarray(8)]);
      } catch (e) {
        if (!(e instanceof Passing) || attempt >= CHUNK_TRIES || stopped) throw e;
        await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      }
    }
  }

  async function download(row) {
    const file = row.file;
    const count = Math.ceil(file.size / chunkSize);
    const parts = new Array(count);
    let next = 0;
    let received = 0;
    row.done = 0;
    row.set("loading");
    const fetcher = async () => {
      while (next < count && !stopped) {
        const index = next++;
        const want = index === count - 1 ? file.size - index * chunkSize : chunkSize;
        parts[index] = await fetchChunk(file, index, want);
        received += want;
        row.progress(received);
      }
    };
    try {
      const fetchers = [];
      for (let i = 0; i < Math.min(IN_FLIGHT, count); ++i) fetchers.push(fetcher());
      await Promise.all(fetchers);
      if (stopped) return;
      save(new Blob(parts, { type: file.type }), file.name);
      row.set("saved");
    } catch (e) {
      if (stopped) return;
      if (e instanceof Fatal) return fail(e.message);
      if (e instanceof Gone) return row.set("failed", "The computer no longer offers this file.");
      if (e instanceof Damaged) return row.set("failed", "This file did not arrive intact; nothing was saved.");
      if (e instanceof Passing) return row.set("failed", "The connection to " + deviceName + " was lost; nothing was saved.");
      row.set("failed", "This browser could not hold the file; nothing was saved.");
    } finally {
      parts.length = 0;
    }
  }

  function save(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    const size = blob.size;
    held += size;
    // The download has taken its own hold of the blob by then.
    setTimeout(() => {
      URL.revokeObjectURL(url);
      held -= size;
      if (roomMade) roomMade();
      roomMade = null;
    }, HOLD_MS);
  }

  // ---- the session

  async function poll() {
    if (stopped) return;
    try {
      const answer = await call({ op: "files" });
      const files = readFiles(answer.files);
      if (!files) throw new Fatal(UNREADABLE);
      if (!stopped) {
        if (ui.status.dataset.lost) {
          delete ui.status.dataset.lost;
          setStatus("");
        }
        showFiles(files);
      }
    } catch (e) {
      if (e instanceof Fatal) return fail(e.message);
      ui.status.dataset.lost = "1";
      setStatus("Lost the connection to " + deviceName + "; trying again…", true);
    }
    if (!stopped) pollTimer = setTimeout(poll, POLL_MS);
  }

  async function connect() {
    if (stopped) return;
    try {
      const answer = await call({ op: "hello", browser: browserName() });
      const files = readFiles(answer.files);
      const device = answer.device;
      const chunk = answer.chunk;
      if (!files || typeof device !== "string" || !device || device.length > MAX_DEVICE_CHARS ||
          !Number.isSafeInteger(chunk) || chunk < 1024 || chunk > 16 * 1024 * 1024) {
        throw new Fatal(UNREADABLE);
      }
      deviceName = device;
      chunkSize = chunk;
      document.title = device + " – Zuvo";
      ui.from.hidden = false;
      ui.device.textContent = device;
      setStatus("");
      showFiles(files);
      pollTimer = setTimeout(poll, POLL_MS);
    } catch (e) {
      if (e instanceof Fatal) return fail(e.message);
      setStatus("Cannot reach the computer. Is this phone on the same network? Trying again…", true);
      pollTimer = setTimeout(connect, POLL_MS);
    }
  }

  ui.all.addEventListener("click", () => {
    const list = [];
    for (const row of rows.values()) if (row.state === "ready" || row.state === "failed") list.push(row);
    if (!list.length) return;
    batch = batch || new Set();
    for (const row of list) batch.add(row);
    setStatus("");
    enqueue(list);
  });

  // The fragment is the key: another fragment is another page.
  window.addEventListener("hashchange", () => location.reload());

  if (typeof nacl === "undefined" || !nacl.secretbox) {
    fail(NO_SEALING);
    return;
  }
  key = decodeKey(location.hash);
  if (!key) {
    fail(WRONG_LINK);
    return;
  }
  connect();
})();
