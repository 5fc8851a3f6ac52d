#pragma once

// The browser page's protocol, version 1: what Zuvo's page in a phone's browser and Zuvo say to
// each other over plain HTTP on the local network.
//
// Address: http://HOST:53318/TOKEN/#KEY
// - TOKEN: 16 random bytes, base64url without padding (22 characters), the only path prefix
//   served. Any request whose path does not start with /TOKEN/ gets 404 with an empty body and no
//   other headers than needed. Wrong paths are rate-bounded per client address (a token bucket,
//   20 requests/s, burst 200); an address whose bucket is empty gets 429 for every request, so
//   that guessing the token is hopeless and a guess cannot tell a right token from a wrong one.
// - KEY: 32 random bytes, base64url without padding (43 characters), in the fragment only: the
//   browser never sends it.
//
// Static files, built into the app, served only under /TOKEN/:
//   GET /TOKEN/          index.html (text/html; charset=utf-8)
//   GET /TOKEN/page.js   the page's script
//   GET /TOKEN/nacl.js   nacl-fast.min.js of the packaged tweetnacl, embedded at build time
//   GET /TOKEN/page.css  the page's styles
// Every answer under /TOKEN/ carries the headers of kSecurityHeaders (a strict
// Content-Security-Policy, nosniff, no referrer, no caching).
//
// Sealing: nacl.secretbox (XSalsa20-Poly1305) under KEY. Every sealed body is
//   nonce (24 random bytes) || secretbox(plaintext, nonce, KEY)
// The plaintext's first byte says what it is, binding it to its direction and use:
//   0x01  page -> Zuvo, JSON request     0x01 || UTF-8 JSON object
//   0x02  Zuvo -> page, JSON response    0x02 || UTF-8 JSON object
//   0x03  page -> Zuvo, upload chunk     0x03 || offer u32 BE || file u32 BE || index u32 BE || bytes
//   0x04  Zuvo -> page, download chunk   0x04 || file u32 BE || index u32 BE || bytes
// Zuvo refuses with a 4xx, changing nothing, any body that does not open, has the wrong first
// byte, whose header does not match the URL, or whose nonce it has seen before in the session.
// Chunks carry 1 MiB of a file (the last one less; an empty file has none).
//
// JSON requests: POST /TOKEN/api, body sealed 0x01; the answer is sealed 0x02 (200), or a 4xx
// with an empty body when the request fails a check. Every request has "op":
//   {"op":"hello","browser":"Chrome 120 on Android"}   browser: at most 200 characters
//     -> {"device":"Studio Linux","files":[{"id":0,"name":"a.jpg","size":123,"type":"image/jpeg"}],
//         "chunk":1048576}
//   {"op":"files"} -> {"files":[...]}, the same list (the page asks every 2 s while open)
// "files" is what the computer offers now; ids are stable within the session.
//
// Download: GET /TOKEN/down/FILE/INDEX -> the chunk sealed 0x04 (application/octet-stream); 404
// for a file not offered (or withdrawn, or changed since it was offered) or an index past its end.
// Answers are made off the event loop; a connection that asks again before its answer (HTTP
// pipelining, which no browser does) is closed.
//
// Bounds: request bodies at most 1 MiB + 64 bytes (an upload chunk) or 64 KiB (JSON); request
// heads at most 16 KiB; at most 4 visitors (client addresses seen in the last 30 s) at once, a
// fifth gets 503; JSON nesting and strings bounded. The session ends with stop(), on quit, or
// after 30 minutes without any request under /TOKEN/.
//
// Uploads, phone to computer:
//   {"op":"offer","files":[{"name":"IMG_1.jpg","size":123,"path":"Trip/day 1"}],"text":"hi"}
//     -> {"offer":N}. 0..1000 files, at least one file or a text; name a plain file name, size
//     0..2^40, path (optional) a relative folder by the protocol's folder rules, at most 255
//     characters; text at most 64 KiB of UTF-8. One open offer per visitor (409 for a second).
//     An offer's body may be up to kMaxOfferBody; any other request's at most kMaxJsonBody.
//   {"op":"status","offer":N} -> {"state":"waiting"|"accepted"|"refused"|"cancelled"|"failed"|
//     "done","files":[{"next":K}],"message":"..."}; next: the first chunk not yet written.
//   {"op":"cancel","offer":N} -> {"state":...}, the state it is in then.
//   PUT /TOKEN/up/N/FILE/INDEX, body sealed 0x03 || N || FILE || INDEX (u32 BE each) || bytes,
//     1 MiB but a file's last chunk -> sealed 0x02 {"next":K}; only while accepted (409
//     otherwise); INDEX in [next, next + kUploadChunkWindow) is written at its offset, once:
//     a chunk written before (below next, or above it already) changes nothing and is answered
//     the same; INDEX at or beyond next + kUploadChunkWindow is 409. next is the first chunk not
//     written with all those before it; after a cut, chunks above it may be sent again.
//     A file only within kUploadFileWindow files of the first one not fully sent (409 beyond).
// Offers, statuses and chunks are the visitor's own: another address gets 404.

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <utility>

namespace zuvo::web {

// What a sealed plaintext is, its first byte.
enum class Kind : quint8 {
    request = 0x01,
    response = 0x02,
    uploadChunk = 0x03,
    downloadChunk = 0x04,
};

inline constexpr int kTokenBytes = 16;
inline constexpr int kKeyBytes = 32;
inline constexpr int kNonceBytes = 24;
inline constexpr int kTagBytes = 16;
// A sealed body's bytes beyond its plaintext.
inline constexpr int kSealOverhead = kNonceBytes + kTagBytes;

inline constexpr qint64 kChunkBytes = 1 << 20;
// Download chunks are larger, for fewer requests from the browser; hello's "downChunk" tells the
// page.
inline constexpr qint64 kDownloadChunkBytes = 4 << 20;
// A download chunk's header after the kind byte: file and index, u32 big-endian each.
inline constexpr int kDownloadHeaderBytes = 8;

inline constexpr qsizetype kMaxJsonBody = 64 * 1024;
// An upload offer's sealed body: room for 1000 long names and folders and a 64 KiB text.
inline constexpr qsizetype kMaxOfferBody = (1 << 20) + 64;
inline constexpr qsizetype kMaxChunkBody = kChunkBytes + 64;
inline constexpr qsizetype kMaxRequestHead = 16 * 1024;
inline constexpr int kMaxJsonDepth = 8;
inline constexpr int kMaxOpChars = 32;
inline constexpr int kMaxBrowserChars = 200;
// The page takes a list of at most this many files.
inline constexpr int kMaxListedFiles = 10'000;

// Uploads. An upload chunk's header after the kind byte: offer, file and index.
inline constexpr int kUploadHeaderBytes = 12;
inline constexpr int kMaxOfferFiles = 1000;
inline constexpr qint64 kMaxUploadFileBytes = qint64(1) << 40;
inline constexpr int kMaxUploadPathChars = 255;
inline constexpr qsizetype kMaxUploadTextBytes = 64 * 1024;
// Per session, over all its offers: files, bytes and offers.
inline constexpr int kMaxSessionUploadFiles = 10'000;
inline constexpr qint64 kMaxSessionUploadBytes = qint64(1) << 40;
inline constexpr int kMaxSessionOffers = 1000;
// Files of one offer being sent at once: a chunk of a file further on than this from the first
// file not fully sent is refused.
inline constexpr int kUploadFileWindow = 4;
// Chunks of one file taken ahead of its next: a few in flight at once, in any order.
inline constexpr int kUploadChunkWindow = 8;

inline constexpr int kMaxVisitors = 4;
// An address counts as a visitor for this long after its last request under the token.
inline constexpr std::chrono::seconds kVisitorLinger{30};

// Wrong paths per client address: a token bucket.
inline constexpr double kWrongPathRate = 20.0; // per second
inline constexpr double kWrongPathBurst = 200.0;
// Client addresses whose buckets are remembered at once.
inline constexpr int kMaxTrackedAddresses = 1024;

// Connections held open at once, in all and per client address; a connection silent this long
// is closed.
inline constexpr int kMaxConnections = 64;
inline constexpr int kMaxConnectionsPerAddress = 16;
inline constexpr std::chrono::seconds kConnectionIdle{60};

// Nonces remembered per session (for refusing a replay). Beyond it the session takes no more
// sealed requests: the page must be opened again.
inline constexpr std::size_t kMaxSeenNonces = 200'000;

inline constexpr std::pair<const char *, const char *> kSecurityHeaders[] = {
    {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
                                "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

} // namespace zuvo::web
