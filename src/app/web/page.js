// Zuvo's page in a phone's browser: lists the files the computer offers and saves them on the
// phone, and sends the phone's files and a text to the computer. Every body to and from Zuvo is
// nonce || nacl.secretbox(kind || payload) under the key in this page's fragment, which the
// browser never sends. Names arrive as text and are shown as text.
(function () {
  "use strict";

  const KIND_REQUEST = 0x01;
  const KIND_RESPONSE = 0x02;
  const KIND_UPLOAD = 0x03;
  const KIND_CHUNK = 0x04;
  const NONCE_BYTES = 24;
  const TAG_BYTES = 16;
  const KEY_BYTES = 32;
  const POLL_MS = 2000;
  const RETRY_MS = 1000;
  const CHUNK_TRIES = 3;
  // Download chunks asked for at once: twice the six connections a browser opens to one host, so
  // that each connection takes the next chunk while a worker still opens the last (eight: 10%
  // slower).
  const IN_FLIGHT = 12;
  const MAX_CHUNK = 16 * 1024 * 1024;
  const MAX_JSON_BYTES = 4 * 1024 * 1024;
  const MAX_FILES = 10000;
  const MAX_NAME_CHARS = 1000;
  const MAX_DEVICE_CHARS = 200;
  const MAX_GIVEN_CHARS = 65536;
  // What one offer to the computer may hold.
  const MAX_OFFER_FILES = 1000;
  const MAX_TEXT_BYTES = 65536;
  const MAX_PATH_CHARS = 255;
  const MAX_UPLOAD_SIZE = 2 ** 40;
  const MAX_OFFER_BODY = 1048576 + 64;
  const MAX_MESSAGE_CHARS = 500;
  // Files sent at once; each sends a few chunks at once, sealing the next while they travel. Zuvo takes chunks of a file at most UP_WINDOW files after the first one not
  // fully sent.
  const UP_LANES = 3;
  const UP_WINDOW = 4;
  // Chunks of one file travelling at once, in any order, each within CHUNK_WINDOW chunks of
  // the first the computer still wants (its kUploadChunkWindow).
  const UP_CHUNKS = 6;
  const CHUNK_WINDOW = 8;
  const STATUS_MS = 1000;
  // Once every chunk is in, the status is asked this soon, then twice as late each time.
  const FINISH_FIRST_MS = 100;
  // Chunks refused this many rounds in a row, each after a status, end the offer.
  const MAX_REFUSED_ROUNDS = 5;
  // A chunk unanswered for this long counts as a lost connection.
  const PUT_LIMIT_MS = 30000;
  // A request to the API unanswered for this long counts as a lost connection: one that died
  // without a word (Wi-Fi gone) would otherwise hold it for minutes.
  const CALL_LIMIT_MS = 15000;
  // The most this page holds in the browser's memory at once, so the largest file it saves.
  // Headless Chromium at phone size (390 by 844) saved 448 MiB this way and silently dropped 512
  // MiB and 1 GiB (it said nothing, the download just ended); a phone has less to spare: half.
  const SIZE_LIMIT = 256 * 1024 * 1024;
  // How long a saved file's object URL stays open for its download to take it.
  const HOLD_MS = 10000;

  const WRONG_LINK = "This link no longer works. Open Phone without Zuvo? on the computer again.";
  const ENDED = "This link has ended. Open Phone without Zuvo? on the computer for a new one.";
  // Polls failing in a row before the page says its session may have ended.
  const LOST_POLLS = 5;
  const TOO_MANY = "Too many phones are using this link right now. Close it on another phone, then reload this page.";
  const UNREADABLE = "The computer sent something this page cannot read. Update Zuvo on the computer.";
  const NO_SEALING = "This page did not load completely. Reload it.";
  const LOST = "Connection lost. Trying again…";
  const TOO_MUCH = "That is too much for one offer; send fewer files or a shorter text.";
  const TEXT_TOO_LONG = "The text is over 64 KB; shorten it to send it.";

  // A file's chunks sealed ahead of the one travelling.
  const SEAL_AHEAD = 4;
  // Workers in all (each download chunk is fetched and opened in one), and those that seal upload
  // chunks (more made sending slower).
  const MAX_SEALERS = 12;
  const UPLOAD_SEALERS = 4;

  // This same script, started by the page as a Web Worker, seals and opens chunks off the page's
  // thread.
  if (typeof document === "undefined" && typeof importScripts === "function") {
    sealingWorker();
    return;
  }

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
    given: byId("given"),
    givenFrom: byId("givenFrom"),
    givenText: byId("givenText"),
    copyText: byId("copyText"),
    error: byId("error"),
    send: byId("send"),
    sendTo: byId("sendTo"),
    clear: byId("clear"),
    pick: byId("pick"),
    pickFiles: byId("pickFiles"),
    pickFolder: byId("pickFolder"),
    picked: byId("picked"),
    text: byId("text"),
    textNote: byId("textNote"),
    sendStatus: byId("sendStatus"),
    sendButton: byId("sendButton"),
    cancel: byId("cancel"),
  };

  let key = null;
  let deviceName = "";
  let chunkSize = 1048576;
  let downChunkSize = 1048576;
  let stopped = false;
  let connected = false; // the session answered once: a link that worked
  let failedPolls = 0;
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
  // A chosen file the browser cannot read any more.
  class Unreadable extends Error {}
  // Zuvo answered a request with this HTTP status.
  class Refused extends Error {
    constructor(status) {
      super("HTTP " + status);
      this.status = status;
    }
  }

  function httpFailure(status) {
    if (status === 503) return new Fatal(TOO_MANY);
    // Once this page has worked, an unknown path means its session is over.
    if (connected && (status === 404 || status === 410)) return new Fatal(ENDED);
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

  // An upload chunk sealed with one copy of its bytes: nacl's low-level secretbox takes the
  // plaintext after 32 zero bytes and leaves 16 zero bytes before the tag, where the nonce's last
  // 16 bytes then go.
  function sealChunk(offer, file, index, bytes) {
    return sealChunkWith(key, offer, file, index, bytes);
  }

  function sealChunkWith(key, offer, file, index, bytes) {
    const length = 32 + 13 + bytes.length;
    const body = new Uint8Array(8 + length);
    // Sealed in place.
    const plain = body.subarray(8);
    plain[32] = KIND_UPLOAD;
    putU32(plain, 33, offer);
    putU32(plain, 37, file);
    putU32(plain, 41, index);
    plain.set(bytes, 45);
    const nonce = nacl.randomBytes(NONCE_BYTES);
    if (nacl.lowlevel.crypto_secretbox(plain, plain, length, nonce, key) !== 0) throw new Error("seal");
    body.set(nonce);
    return body;
  }

  // The plaintext of a sealed body, after 32 zero bytes, or null when it does not open. Opened in
  // place: the nonce's last 16 bytes make way for the 16 zero bytes nacl's low-level open wants
  // before the tag, so the body is not whole afterwards.
  function openWith(key, body) {
    if (body.length < NONCE_BYTES + TAG_BYTES + 1) return null;
    const nonce = body.slice(0, NONCE_BYTES);
    const boxed = body.subarray(NONCE_BYTES - 16);
    boxed.fill(0, 0, 16);
    if (nacl.lowlevel.crypto_secretbox_open(boxed, boxed, boxed.length, nonce, key) !== 0) return null;
    return boxed;
  }

  // Seals and opens a throwaway megabyte, so that the first chunks are not the ones that make the
  // JavaScript engine compile the cipher.
  function warmUp() {
    const length = 32 + (1 << 20);
    const box = new Uint8Array(length);
    const nonce = new Uint8Array(NONCE_BYTES);
    const key = new Uint8Array(32);
    nacl.lowlevel.crypto_secretbox(box, box, length, nonce, key);
    nacl.lowlevel.crypto_secretbox_open(box, box, length, nonce, key);
  }

  function sealingWorker() {
    importScripts("nacl.js");
    let workerKey = null;
    const fetching = new Map(); // job id -> AbortController of its fetch
    self.onmessage = async (event) => {
      const job = event.data;
      if (job.key) {
        workerKey = job.key;
        warmUp();
        self.postMessage({ ready: true });
        return;
      }
      if (job.cancel) {
        const running = fetching.get(job.cancel);
        if (running) running.abort();
        return;
      }
      if (job.op === "fetch" || job.op === "put") {
        const running = new AbortController();
        fetching.set(job.id, running);
        try {
          const work = job.op === "fetch" ? fetchChunkHere(workerKey, job, running.signal) : putHere(job, running.signal);
          self.postMessage(...(await work));
        } finally {
          fetching.delete(job.id);
        }
        return;
      }
      try {
        if (job.op === "seal") {
          const bytes = new Uint8Array(await job.file.slice(job.start, job.end).arrayBuffer());
          if (bytes.length !== job.end - job.start) throw new Error("short read");
          const body = sealChunkWith(workerKey, job.offer, job.fileIndex, job.index, bytes);
          self.postMessage({ id: job.id, body: body }, [body.buffer]);
        } else {
          const plain = openWith(workerKey, new Uint8Array(job.body));
          self.postMessage({ id: job.id, plain: plain }, plain ? [plain.buffer] : []);
        }
      } catch (e) {
        self.postMessage({ id: job.id, failed: true });
      }
    };
  }

  // A response's body, or null past limit bytes (used by the page and its workers).
  async function readHere(response, limit) {
    const length = Number(response.headers.get("Content-Length"));
    if (length > limit) return null;
    // A declared length within the limit: the browser holds the body to it, read in one go.
    if (!response.body || (response.headers.has("Content-Length") && Number.isSafeInteger(length))) {
      const whole = new Uint8Array(await response.arrayBuffer());
      return whole.length > limit ? null : whole;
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
        return null;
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

  // An upload chunk PUT from a worker: the HTTP status and, for a 2xx, the sealed answer; or
  // "passing" or "damaged" as for a download chunk.
  async function putHere(job, signal) {
    let response;
    try {
      response = await fetch(job.url, {
        method: "PUT",
        body: job.body,
        cache: "no-store",
        credentials: "omit",
        headers: { "Content-Type": "application/octet-stream" },
        signal: signal,
      });
    } catch (e) {
      return [{ id: job.id, passing: String(e) }];
    }
    if (!response.ok) return [{ id: job.id, status: response.status }];
    let body;
    try {
      body = await readHere(response, job.limit);
    } catch (e) {
      return [{ id: job.id, passing: String(e) }];
    }
    if (!body) return [{ id: job.id, damaged: true }];
    return [{ id: job.id, status: response.status, body: body }, [body.buffer]];
  }

  // A download chunk fetched and opened in a worker: its payload as a Blob and its nonce, for the
  // page to check against those seen; or what went wrong ("status", "passing" or "damaged").
  async function fetchChunkHere(workerKey, job, signal) {
    let response;
    try {
      response = await fetch(job.url, { cache: "no-store", credentials: "omit", signal: signal });
    } catch (e) {
      return [{ id: job.id, passing: String(e) }];
    }
    if (!response.ok) return [{ id: job.id, status: response.status }];
    let body;
    try {
      body = await readHere(response, NONCE_BYTES + TAG_BYTES + 9 + job.want);
    } catch (e) {
      return [{ id: job.id, passing: String(e) }];
    }
    if (!body) return [{ id: job.id, damaged: true }];
    let tag = "";
    for (let i = 0; i < NONCE_BYTES; ++i) tag += String.fromCharCode(body[i]);
    const plain = openWith(workerKey, body);
    // plain: 32 zero bytes, the kind, file and index, then the bytes.
    if (!plain || plain.length !== 41 + job.want || plain[32] !== KIND_CHUNK || u32(plain, 33) !== job.file ||
        u32(plain, 37) !== job.index) {
      return [{ id: job.id, damaged: true }];
    }
    return [{ id: job.id, blob: new Blob([plain.subarray(41)]), tag: tag }];
  }

  // The page's sealing workers, started at first use; none where workers cannot run, and then the
  // page seals on its own thread.
  let sealers = null;
  let jobCount = 0;
  const jobs = new Map();

  // A worker's job of sealing or opening, which takes milliseconds, unanswered for this long: the
  // worker is stuck, and goes.
  const WORKER_LIMIT_MS = 20000;
  // How long a job waits for the first worker to be ready before the page does it itself.
  const READY_WAIT_MS = 2000;
  let readyWaiters = [];

  function dropSealer(sealer) {
    sealers = sealers.filter((other) => other !== sealer);
    sealer.worker.terminate();
    for (const [id, job] of jobs) {
      if (job.sealer !== sealer) continue;
      jobs.delete(id);
      clearTimeout(job.timer);
      job.reject(new Error("worker"));
    }
  }

  function startSealers() {
    sealers = [];
    if (typeof Worker !== "function") return;
    const count = Math.max(1, Math.min(MAX_SEALERS, navigator.hardwareConcurrency || 1));
    try {
      for (let i = 0; i < count; ++i) {
        // Given jobs once it said it is ready: one whose scripts are slow to load (or never come)
        // holds nothing up.
        const sealer = { worker: new Worker("page.js"), busy: 0, ready: false };
        sealer.worker.onmessage = (event) => {
          if (event.data.ready) {
            sealer.ready = true;
            for (const resolve of readyWaiters.splice(0)) resolve();
            return;
          }
          const job = jobs.get(event.data.id);
          if (!job) return;
          jobs.delete(event.data.id);
          clearTimeout(job.timer);
          --sealer.busy;
          job.resolve(event.data);
        };
        sealer.worker.onerror = (event) => {
          event.preventDefault();
          dropSealer(sealer);
        };
        sealer.worker.postMessage({ key: key });
        sealers.push(sealer);
      }
    } catch (e) {
      sealers = [];
    }
  }

  // A worker's answer to the job, or null when no worker can take it (then the page does it). A
  // signal's abort is passed on to the worker's fetch.
  async function runJob(job, transfer, signal, among) {
    if (!sealers) startSealers();
    if (sealers.length && !sealers.some((sealer) => sealer.ready)) {
      // Still starting (a file chosen the moment the page showed): worth a short wait.
      await new Promise((resolve) => {
        readyWaiters.push(resolve);
        setTimeout(resolve, READY_WAIT_MS);
      });
    }
    const ready = sealers.filter((sealer) => sealer.ready);
    const usable = among ? ready.slice(0, among) : ready;
    if (!usable.length) return null;
    let sealer = usable[0];
    for (const other of usable) if (other.busy < sealer.busy) sealer = other;
    ++sealer.busy;
    job.id = ++jobCount;
    const id = job.id;
    return new Promise((resolve, reject) => {
      // Fetches and PUTs end by their own limits; sealing and opening have this one.
      const timer = job.op === "fetch" || job.op === "put" ? null : setTimeout(() => dropSealer(sealer), WORKER_LIMIT_MS);
      jobs.set(id, { resolve: resolve, reject: reject, sealer: sealer, timer: timer });
      sealer.worker.postMessage(job, transfer || []);
      if (signal) signal.addEventListener("abort", () => jobs.has(id) && sealer.worker.postMessage({ cancel: id }), { once: true });
    });
  }

  // As open(), off the page's thread when a worker can.
  async function openAway(body, kind) {
    if (body.length < NONCE_BYTES + TAG_BYTES + 1) return null;
    let tag = "";
    for (let i = 0; i < NONCE_BYTES; ++i) tag += String.fromCharCode(body[i]);
    const whole = body.byteOffset === 0 && body.byteLength === body.buffer.byteLength ? body : body.slice();
    let answer = null;
    try {
      answer = await runJob({ op: "open", body: whole.buffer }, [whole.buffer]);
    } catch (e) {
      return null; // the worker went away with the body
    }
    if (!answer) return open(body, kind);
    const plain = answer.plain;
    if (!plain || plain[32] !== kind || seenNonces.has(tag)) return null;
    seenNonces.add(tag);
    return plain.subarray(33);
  }

  function putU32(bytes, at, value) {
    bytes[at] = value >>> 24;
    bytes[at + 1] = (value >>> 16) & 0xff;
    bytes[at + 2] = (value >>> 8) & 0xff;
    bytes[at + 3] = value & 0xff;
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
    const body = await readHere(response, limit);
    if (!body) throw new Damaged();
    return body;
  }

  // Zuvo's answer to a JSON request (or "refused" for an HTTP 4xx other than 429 and 503, when
  // the caller reads those itself).
  async function call(message, refused) {
    return post(sealRequest(message), refused);
  }

  function sealRequest(message) {
    return seal(KIND_REQUEST, encoder.encode(JSON.stringify(message)));
  }

  // A sealed body sent to Zuvo; its response, or Passing when none came.
  async function sendSealed(url, method, body, signal) {
    try {
      return await fetch(url, {
        method: method,
        body: body,
        cache: "no-store",
        credentials: "omit",
        headers: { "Content-Type": "application/octet-stream" },
        signal: signal,
      });
    } catch (e) {
      throw new Passing(String(e));
    }
  }

  async function post(body, refused) {
    const timeout = new AbortController();
    const timer = setTimeout(() => timeout.abort(), CALL_LIMIT_MS);
    try {
      return await answerOf(await sendSealed("api", "POST", body, timeout.signal), refused);
    } finally {
      clearTimeout(timer);
    }
  }

  async function answerOf(response, refused) {
    if (!response.ok) throw failureOf(response.status, refused);
    let body;
    try {
      body = await readBounded(response, MAX_JSON_BYTES);
    } catch (e) {
      if (e instanceof Damaged) throw new Fatal(UNREADABLE);
      throw new Passing(String(e));
    }
    return answerIn(body);
  }

  function failureOf(status, refused) {
    if (refused && status >= 400 && status < 500 && status !== 429 && status !== 503) return new Refused(status);
    return httpFailure(status);
  }

  // The JSON object in a sealed answer's body.
  function answerIn(body) {
    const payload = open(body, KIND_RESPONSE);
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

  // A file row drawn afresh: its name and what is known of it, in its state; its node.
  function startRow(row, name, meta) {
    const node = row.node;
    node.replaceChildren();
    row.bar = null;
    row.percent = null;
    node.dataset.state = row.state;
    node.append(element("p", "name", name), element("p", "meta", meta));
    return node;
  }

  // How far a row's file has come, on its bar and in percent (whichever it shows).
  function showFraction(row, fraction) {
    if (row.bar) row.bar.value = fraction;
    if (row.percent) row.percent.textContent = Math.floor(fraction * 100) + "%";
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
    if (upload) upload.stop.abort();
    queue.length = 0;
    ui.offer.hidden = true;
    ui.send.hidden = true;
    ui.given.hidden = true;
    ui.givenText.textContent = "";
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
      showFraction(this, fraction);
    }

    render() {
      const node = startRow(this, this.file.name, formatBytes(this.file.size));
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

  // ---- the text offered from the computer, shown as text with Copy

  function showText(text) {
    const given = typeof text === "string" && text.length <= MAX_GIVEN_CHARS ? text : "";
    ui.given.hidden = !given;
    ui.givenFrom.textContent = "Text from " + deviceName;
    if (ui.givenText.textContent !== given) {
      ui.givenText.textContent = given;
      ui.copyText.textContent = "Copy";
    }
  }

  async function copyGiven() {
    const text = ui.givenText.textContent;
    let copied = false;
    // The clipboard API is for secure pages only; elsewhere the selection is copied.
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        copied = true;
      } catch (e) {
        copied = false;
      }
    }
    if (!copied) {
      const range = document.createRange();
      range.selectNodeContents(ui.givenText);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      try {
        copied = document.execCommand("copy");
      } catch (e) {
        copied = false;
      }
    }
    ui.copyText.textContent = copied ? "Copied" : "Selected: copy it from the menu";
  }

  ui.copyText.addEventListener("click", copyGiven);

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
        setStatus(taken.length === 1 ? "Saved 1 file. It is in this browser’s downloads."
                                     : "Saved " + taken.length + " files. They are in this browser’s downloads.");
      }
    }
    refreshAll();
  }

  // One download chunk, checked, as a Blob; opened by a worker where one runs.
  async function fetchChunk(file, index, want) {
    for (let attempt = 1; ; ++attempt) {
      try {
        let answer = null;
        try {
          answer = await runJob({ op: "fetch", url: "down/" + file.id + "/" + index, file: file.id, index: index, want: want },
                                [], downloads.signal);
        } catch (e) {
          answer = null; // the worker went away: fetched here instead
        }
        if (answer) {
          if (answer.passing !== undefined) throw new Passing(answer.passing);
          if (answer.status === 404) throw new Gone();
          if (answer.status !== undefined) throw httpFailure(answer.status);
          if (!answer.blob || answer.blob.size !== want || seenNonces.has(answer.tag)) throw new Damaged();
          seenNonces.add(answer.tag);
          return answer.blob;
        }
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
        const payload = await openAway(await readBounded(response, NONCE_BYTES + TAG_BYTES + 9 + want), KIND_CHUNK);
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
    // An empty file too is fetched, as one chunk of no bytes: Zuvo then knows it went.
    const count = Math.max(1, Math.ceil(file.size / downChunkSize));
    const parts = new Array(count);
    let next = 0;
    let received = 0;
    row.done = 0;
    row.set("loading");
    const fetcher = async () => {
      while (next < count && !stopped) {
        const index = next++;
        const want = index === count - 1 ? file.size - index * downChunkSize : downChunkSize;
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

  // ---- sending to the computer

  let upload = null; // the offer being sent, from Send until its end
  let sentLines = false; // the lines shown are those of the last offer, all sent
  const picks = []; // PickRow, in the order chosen

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // One chosen file: its line, and where its sending stands.
  class PickRow {
    constructor(file, path) {
      this.file = file;
      this.name = file.name;
      this.path = path; // the folder it was chosen in, relative ("Trip/day 1"), or ""
      this.size = file.size;
      this.count = Math.ceil(file.size / chunkSize);
      this.next = 0; // chunks the computer has
      this.ahead = new Set(); // chunks above next the computer said it has
      this.state = "picked"; // waiting, sending, sent
      this.node = element("li");
      this.render();
    }

    set(state) {
      if (state === this.state) return;
      this.state = state;
      this.render();
    }

    // next: the chunks the computer has, from a chunk's answer, or (exact) from its status.
    confirmed(next, exact) {
      this.next = Math.min(exact ? next : Math.max(this.next, next), this.count);
      // The status speaks of next only: what is above it may be wanted again.
      if (exact) this.ahead.clear();
      for (const index of this.ahead) if (index < this.next) this.ahead.delete(index);
      if (this.state === "picked") return;
      if (this.next >= this.count && this.state !== "sent") return this.set("sent");
      if (this.next > 0 && this.state === "waiting") this.set("sending");
      this.progress();
    }

    // The answer to chunk index: it is on the computer, whether or not those before it are.
    answered(index, next) {
      if (index >= next && index < this.count) this.ahead.add(index);
      this.confirmed(next);
    }

    progress() {
      let have = Math.min(this.next * chunkSize, this.size);
      for (const index of this.ahead) have += Math.min(chunkSize, this.size - index * chunkSize);
      const fraction = this.size ? Math.min(have, this.size) / this.size : 1;
      showFraction(this, fraction);
    }

    render() {
      const node = startRow(this, this.name, formatBytes(this.size) + (this.path ? " · in " + this.path : ""));
      if (this.state === "picked") {
        const button = element("button", "remove quiet", "Remove");
        button.type = "button";
        button.setAttribute("aria-label", "Remove " + this.name);
        button.addEventListener("click", () => {
          picks.splice(picks.indexOf(this), 1);
          node.remove();
          choiceChanged();
        });
        node.append(button);
      } else if (this.state === "waiting") {
        node.append(element("span", "action percent", "Waiting"));
      } else if (this.state === "sending") {
        this.percent = element("span", "action percent", "0%");
        this.bar = element("progress");
        this.bar.max = 1;
        this.bar.setAttribute("aria-label", this.name);
        node.append(this.percent, this.bar);
        this.progress();
      } else if (this.state === "sent") {
        node.append(element("span", "action done", "Sent ✓"));
      }
    }
  }

  function setSendStatus(text, how) {
    ui.sendStatus.hidden = !text;
    ui.sendStatus.textContent = text || "";
    ui.sendStatus.classList.toggle("busy", how === "busy");
    ui.sendStatus.classList.toggle("bad", how === "bad");
  }

  function textBytes() {
    return encoder.encode(ui.text.value).length;
  }

  // What Send would offer, or the sentence saying why it cannot.
  function problemOfPicks() {
    if (picks.length > MAX_OFFER_FILES) {
      return "At most " + MAX_OFFER_FILES + " files go at once; " + picks.length + " are chosen.";
    }
    for (const row of picks) {
      if (row.path.length > MAX_PATH_CHARS) return "The folder of " + row.name + " is too deep to send.";
      if (row.size > MAX_UPLOAD_SIZE) return row.name + " is too big to send.";
    }
    return "";
  }

  // The last offer's end, shown until the choice changes.
  let sendEnd = null;

  function refreshSend() {
    const busy = !!upload;
    const tooLong = textBytes() > MAX_TEXT_BYTES;
    ui.textNote.hidden = !tooLong;
    ui.textNote.textContent = tooLong ? TEXT_TOO_LONG : "";
    const problem = busy ? "" : problemOfPicks();
    const something = picks.length > 0 || ui.text.value.length > 0;
    ui.sendButton.disabled = busy || !something || !!problem || tooLong;
    ui.sendButton.hidden = busy;
    ui.cancel.hidden = !busy;
    ui.clear.hidden = busy || (!something && !sentLines);
    ui.pick.classList.toggle("locked", busy);
    ui.pickFiles.disabled = busy;
    ui.pickFolder.disabled = busy;
    ui.text.disabled = busy;
    if (busy) return;
    if (problem) setSendStatus(problem, "bad");
    else if (sendEnd) setSendStatus(sendEnd.text, sendEnd.how);
    else setSendStatus("");
  }

  function choiceChanged() {
    sendEnd = null;
    refreshSend();
  }

  function addPicks(input, folder) {
    if (sentLines) ui.picked.replaceChildren();
    sentLines = false;
    for (const file of input.files) {
      let path = "";
      if (folder && file.webkitRelativePath) {
        const parts = file.webkitRelativePath.split("/");
        parts.pop();
        path = parts.join("/");
      }
      const row = new PickRow(file, path);
      picks.push(row);
      ui.picked.append(row.node);
    }
    input.value = "";
    choiceChanged();
  }

  // "2 files and a text", "a text", "1 file".
  function whatIsSent(files, withText) {
    const count = files === 1 ? "1 file" : files + " files";
    if (!files) return "a text";
    return withText ? count + " and a text" : count;
  }

  function messageOf(answer) {
    const message = answer.message;
    if (typeof message !== "string" || !message.trim()) return "";
    return message.slice(0, MAX_MESSAGE_CHARS);
  }

  async function startSending() {
    if (upload || stopped || problemOfPicks()) return;
    const rows = picks.slice();
    const text = ui.text.value;
    if (!rows.length && !text) return;
    const message = { op: "offer", files: rows.map((row) => {
      const entry = { name: row.name, size: row.size };
      if (row.path) entry.path = row.path;
      return entry;
    }) };
    if (text) message.text = text;
    const body = sealRequest(message);
    if (body.length > MAX_OFFER_BODY) {
      sendEnd = { text: TOO_MUCH, how: "bad" };
      refreshSend();
      return;
    }
    const up = {
      id: -1,
      rows: rows,
      what: whatIsSent(rows.length, !!text),
      cancelling: false,
      stop: new AbortController(), // the page's end
      round: null, // the chunks' AbortController while they go
    };
    upload = up;
    for (const row of rows) {
      row.next = 0;
      row.set("waiting");
    }
    refreshSend();
    const waiting = "Waiting for " + deviceName + " to accept…";
    setSendStatus(waiting, "busy");
    let sentence;
    try {
      const answer = await post(body, true);
      if (!Number.isSafeInteger(answer.offer) || answer.offer < 0 || answer.offer > 0xffffffff) throw new Fatal(UNREADABLE);
      up.id = answer.offer;
      sentence = await follow(up, waiting);
    } catch (e) {
      if (e instanceof Fatal) return fail(e.message);
      if (e instanceof Refused) {
        sentence = e.status === 409
          ? "This phone is already sending to " + deviceName + "; wait until that ends."
          : e.status === 413
          ? TOO_MUCH
          : deviceName + " cannot take one of these names or folders.";
      } else {
        sentence = "Could not reach " + deviceName + "; nothing was sent. Try again.";
      }
      sentence = { text: sentence, how: "bad" };
    }
    if (stopped) return;
    upload = null;
    if (sentence.done) {
      // The lines stay, marked sent, until something else is chosen.
      picks.length = 0;
      sentLines = true;
      ui.text.value = "";
    } else {
      for (const row of rows) row.set("picked");
    }
    sendEnd = sentence.text ? sentence : null;
    refreshSend();
  }

  // Asks how the offer stands until it ends, sending its chunks while it is accepted; the end's
  // sentence.
  async function follow(up, waiting) {
    let lost = false;
    let finishing = FINISH_FIRST_MS;
    let refusedRounds = 0; // rounds of chunks refused in a row with nothing confirmed
    const confirmedSoFar = () => up.rows.reduce((sum, row) => sum + row.next, 0);
    for (;;) {
      if (stopped) return { text: "" };
      let answer;
      try {
        answer = await call(up.cancelling ? { op: "cancel", offer: up.id } : { op: "status", offer: up.id }, true);
      } catch (e) {
        if (e instanceof Refused) {
          if (up.cancelling) return up.end || { text: "Cancelled; nothing more was sent." };
          throw new Fatal(ENDED);
        }
        if (!(e instanceof Passing)) throw e;
        lost = true;
        setSendStatus(LOST, "busy");
        await sleep(STATUS_MS);
        continue;
      }
      const state = answer.state;
      if (up.cancelling && state === "cancelled") return up.end || { text: "Cancelled; nothing more was sent." };
      const files = answer.files;
      if (Array.isArray(files) && files.length === up.rows.length) {
        files.forEach((entry, i) => {
          if (entry && Number.isSafeInteger(entry.next) && entry.next >= 0) up.rows[i].confirmed(entry.next, true);
        });
      } else if (files !== undefined || state === "accepted") {
        throw new Fatal(UNREADABLE);
      }
      if (state === "done") {
        for (const row of up.rows) row.set("sent");
        return { text: "Done. " + capital(up.what) + " arrived on " + deviceName + ".", done: true };
      }
      if (state === "refused") return { text: messageOf(answer) || deviceName + " declined " + up.what + ".", how: "bad" };
      if (state === "cancelled") return { text: messageOf(answer) || "Sending was cancelled on " + deviceName + ".", how: "bad" };
      if (state === "failed") return { text: messageOf(answer) || "Sending to " + deviceName + " failed.", how: "bad" };
      if (state === "waiting") {
        setSendStatus(waiting, "busy");
        await sleep(STATUS_MS);
        continue;
      }
      if (state !== "accepted") throw new Fatal(UNREADABLE);
      if (up.cancelling) {
        await sleep(STATUS_MS);
        continue;
      }
      for (const row of up.rows) if (row.state === "waiting" && row.count === 0) row.set("sent");
      if (lost || ui.sendStatus.textContent === waiting) setSendStatus("Sending to " + deviceName + "…", "busy");
      lost = false;
      const before = confirmedSoFar();
      const result = await sendChunks(up);
      refusedRounds = result === "again" && confirmedSoFar() === before ? refusedRounds + 1 : 0;
      if (refusedRounds >= MAX_REFUSED_ROUNDS && !up.cancelling) {
        // Zuvo keeps refusing what this page sends: stop rather than ask forever.
        up.cancelling = true;
        up.end = { text: "Sending to " + deviceName + " failed; nothing more was sent.", how: "bad" };
      }
      if (result === "lost") {
        lost = true;
        setSendStatus(LOST, "busy");
        await sleep(STATUS_MS);
      } else if (result === "sent") {
        // Every chunk is there: the computer syncs and names the files, then says "done".
        await sleep(finishing);
        finishing = Math.min(2 * finishing, STATUS_MS);
      }
    }
  }

  function capital(text) {
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // Sends every chunk the computer does not have yet: "sent", "lost" (the connection), "again"
  // (the computer wants another chunk first, or the offer ended: ask its status).
  async function sendChunks(up) {
    const round = new AbortController();
    up.round = round;
    let nextRow = 0;
    let outcome = "sent";
    let wakers = [];
    const wake = () => {
      const woken = wakers;
      wakers = [];
      for (const resolve of woken) resolve();
    };
    round.signal.addEventListener("abort", wake);
    const firstUnsent = () => up.rows.findIndex((row) => row.next < row.count);
    const lane = async () => {
      while (!round.signal.aborted) {
        while (nextRow < up.rows.length && up.rows[nextRow].next >= up.rows[nextRow].count) ++nextRow;
        if (nextRow >= up.rows.length) return;
        if (nextRow >= firstUnsent() + UP_WINDOW) {
          await new Promise((resolve) => wakers.push(resolve));
          continue;
        }
        const fileIndex = nextRow++;
        try {
          await sendFile(up, fileIndex, round.signal);
        } finally {
          wake();
        }
      }
    };
    const lanes = [];
    for (let i = 0; i < UP_LANES; ++i) {
      lanes.push(lane().catch((e) => {
        if (!round.signal.aborted) {
          outcome = e instanceof Passing ? "lost" : e instanceof Refused ? "again" : e;
          round.abort();
        }
      }));
    }
    await Promise.all(lanes);
    up.round = null;
    if (up.cancelling || stopped) return "again";
    // Every chunk answered, yet the computer wants some again: ask its status.
    if (outcome === "sent" && up.rows.some((row) => row.next < row.count)) outcome = "again";
    if (outcome instanceof Unreadable) {
      up.cancelling = true;
      up.end = { text: outcome.message, how: "bad" };
      return "again";
    }
    if (typeof outcome !== "string") throw outcome instanceof Fatal ? outcome : new Fatal(UNREADABLE);
    return outcome;
  }

  // Reads and seals a chunk of a file: one chunk of its bytes in memory, never the whole file.
  async function prepare(up, fileIndex, index) {
    const row = up.rows[fileIndex];
    const start = index * chunkSize;
    const end = Math.min(start + chunkSize, row.size);
    let answer = null;
    try {
      answer = await runJob({ op: "seal", file: row.file, start: start, end: end, offer: up.id, fileIndex: fileIndex, index: index },
                            [], null, UPLOAD_SEALERS);
    } catch (e) {
      answer = null; // the worker went away: sealed here instead
    }
    if (answer && answer.body) return answer.body;
    if (answer) throw new Unreadable("This browser could not read " + row.name + " any more; nothing more was sent.");
    let bytes;
    try {
      bytes = new Uint8Array(await row.file.slice(start, end).arrayBuffer());
    } catch (e) {
      bytes = null;
    }
    if (!bytes || bytes.length !== end - start) {
      throw new Unreadable("This browser could not read " + row.name + " any more; nothing more was sent.");
    }
    return sealChunk(up.id, fileIndex, index, bytes);
  }

  async function sendFile(up, fileIndex, signal) {
    const row = up.rows[fileIndex];
    if (row.state === "waiting") row.set("sending");
    // Chunks being sealed, by index: each one taken, and the SEAL_AHEAD after it.
    const sealed = new Map();
    const sealedBody = (index) => {
      for (let i = index; i < Math.min(row.count, index + SEAL_AHEAD + 1); ++i) {
        if (sealed.has(i)) continue;
        const body = prepare(up, fileIndex, i);
        body.catch(() => {});
        sealed.set(i, body);
      }
      const body = sealed.get(index);
      sealed.delete(index);
      return body;
    };
    // UP_CHUNKS chunks travel at once, never one CHUNK_WINDOW or more past the computer's next.
    let index = row.next;
    let waiters = [];
    const wake = () => {
      const woken = waiters;
      waiters = [];
      for (const resolve of woken) resolve();
    };
    const slot = async (once) => {
      for (let sent = 0; !signal.aborted && !(once && sent); ++sent) {
        index = Math.max(index, row.next);
        if (index >= row.count) return;
        if (index >= row.next + CHUNK_WINDOW) {
          await new Promise((resolve) => waiters.push(resolve));
          continue;
        }
        const mine = index++;
        const body = await sealedBody(mine);
        if (signal.aborted) return;
        row.answered(mine, await putChunk(up, fileIndex, mine, body, signal));
        wake();
      }
    };
    signal.addEventListener("abort", wake);
    const slots = [];
    try {
      // The first alone: the computer takes the file before more of it is on the way, and its
      // progress shows early on a slow link.
      await slot(true);
      for (let i = 0; i < UP_CHUNKS; ++i) slots.push(slot(false));
      await Promise.all(slots);
    } finally {
      for (const running of slots) running.catch(() => {});
      signal.removeEventListener("abort", wake);
    }
  }

  async function putChunk(up, fileIndex, index, body, signal) {
    const timeout = new AbortController();
    const timer = setTimeout(() => timeout.abort(), PUT_LIMIT_MS);
    const drop = () => timeout.abort();
    signal.addEventListener("abort", drop);
    up.stop.signal.addEventListener("abort", drop);
    try {
      const url = "up/" + up.id + "/" + fileIndex + "/" + index;
      // PUT from a worker where one runs: the page's thread stays free for the rest.
      const whole = body.byteOffset === 0 && body.byteLength === body.buffer.byteLength ? body : body.slice();
      let result = null;
      try {
        result = await runJob({ op: "put", url: url, body: whole, limit: MAX_JSON_BYTES }, [whole.buffer], timeout.signal);
      } catch (e) {
        throw new Passing("worker"); // it went away with the body: sealed again on the next round
      }
      if (result) {
        if (result.passing !== undefined) throw new Passing(result.passing);
        if (result.damaged) throw new Fatal(UNREADABLE);
        if (!(result.status >= 200 && result.status < 300) || !(result.body instanceof Uint8Array)) {
          throw failureOf(result.status, true);
        }
        const answer = answerIn(result.body);
        if (!Number.isSafeInteger(answer.next) || answer.next < 0) throw new Fatal(UNREADABLE);
        return answer.next;
      }
      const answer = await answerOf(await sendSealed(url, "PUT", body, timeout.signal), true);
      if (!Number.isSafeInteger(answer.next) || answer.next < 0) throw new Fatal(UNREADABLE);
      return answer.next;
    } finally {
      clearTimeout(timer);
      signal.removeEventListener("abort", drop);
      up.stop.signal.removeEventListener("abort", drop);
    }
  }

  ui.pickFiles.addEventListener("change", () => addPicks(ui.pickFiles, false));
  ui.pickFolder.addEventListener("change", () => addPicks(ui.pickFolder, true));
  ui.text.addEventListener("input", choiceChanged);
  ui.sendButton.addEventListener("click", startSending);
  ui.clear.addEventListener("click", () => {
    if (upload) return;
    picks.length = 0;
    sentLines = false;
    ui.picked.replaceChildren();
    ui.text.value = "";
    choiceChanged();
  });
  ui.cancel.addEventListener("click", () => {
    if (!upload || upload.cancelling) return;
    upload.cancelling = true;
    if (upload.round) upload.round.abort();
    setSendStatus("Cancelling…", "busy");
  });

  // ---- the session

  async function poll() {
    if (stopped) return;
    try {
      const answer = await call({ op: "files" });
      const files = readFiles(answer.files);
      if (!files) throw new Fatal(UNREADABLE);
      if (!stopped) {
        failedPolls = 0;
        if (ui.status.dataset.lost) {
          delete ui.status.dataset.lost;
          setStatus("");
        }
        showFiles(files);
        showText(answer.text);
      }
    } catch (e) {
      if (e instanceof Fatal) return fail(e.message);
      ui.status.dataset.lost = "1";
      // A stopped session closes its port, as a lost Wi-Fi does: both are said.
      setStatus(++failedPolls >= LOST_POLLS
        ? "No answer from " + deviceName + ". If the page was stopped there, this link has ended: open Phone without Zuvo? on the computer for a new one. Trying again…"
        : "Lost the connection to " + deviceName + "; trying again…", true);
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
      const downChunk = answer.downChunk === undefined ? chunk : answer.downChunk;
      const sizeOk = (size) => Number.isSafeInteger(size) && size >= 1024 && size <= MAX_CHUNK;
      if (!files || typeof device !== "string" || !device || device.length > MAX_DEVICE_CHARS ||
          !sizeOk(chunk) || !sizeOk(downChunk)) {
        throw new Fatal(UNREADABLE);
      }
      deviceName = device;
      connected = true;
      chunkSize = chunk;
      downChunkSize = downChunk;
      document.title = device + " – Zuvo";
      ui.from.hidden = false;
      ui.device.textContent = device;
      setStatus("");
      showFiles(files);
      showText(answer.text);
      ui.sendTo.textContent = "Send to " + device;
      ui.send.hidden = false;
      refreshSend();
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
  // The workers start while the computer is asked, so that they are ready for the first file.
  startSealers();
  connect();
})();
