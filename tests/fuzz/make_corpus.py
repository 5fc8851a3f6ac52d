#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/ (run from anywhere)."""
import json
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def j(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


# --- transfer messages: [decoder][payload]; 0 BatchManifest, 1 BatchAck, 2 TransferManifest, 3 ManifestAck
tm = {"transferId": "t1", "name": "a.txt", "size": 5, "sha256": "", "chunkSize": 262144, "totalChunks": 1}
transfer = {
    "batch_manifest": (0, j({"batchId": "b1", "senderName": "Mac", "files": [{"name": "a.txt", "size": 5, "mimeType": "text/plain"}]})),
    "batch_manifest_empty": (0, j({"batchId": "b1", "files": []})),
    "batch_manifest_negative_size": (0, j({"batchId": "b1", "files": [{"name": "a", "size": -10}]})),
    "batch_manifest_huge_sizes": (0, j({"batchId": "b1", "files": [{"name": "a", "size": 2**63 - 1}, {"name": "b", "size": 2**63 - 1}]})),
    "batch_manifest_bad_utf8": (0, b'{"batchId":"\xff","files":[]}'),
    "batch_ack": (1, j({"accepted": True})),
    "batch_ack_reason": (1, j({"accepted": False, "rejectReason": "busy"})),
    "batch_ack_wrong_type": (1, j({"accepted": "yes"})),
    "transfer_manifest": (2, j(tm)),
    "transfer_manifest_full": (2, j(dict(tm, mimeType="image/jpeg", originalModifiedMillis=1700000000000, exifSha256="00", colorProfileName="sRGB", senderName="Mac"))),
    "transfer_manifest_float_size": (2, j(dict(tm, size=5.5))),
    "transfer_manifest_missing": (2, j({"transferId": "t1"})),
    "manifest_ack": (3, j({"resumeFromChunk": 3})),
    "manifest_ack_reject": (3, j({"resumeFromChunk": 0, "rejectReason": "already_receiving"})),
    "manifest_ack_overflow": (3, b'{"resumeFromChunk":18446744073709551616}'),
    "not_json": (3, b"accepted"),
}
for name, (selector, payload) in transfer.items():
    write("transfer_messages", name, bytes([selector]) + payload)

# --- browse messages and hello: 0 ListRequest, 1 ListResponse, 2 GetRequest, 3 GetEntry, 4 Error, 5 Hello
entry = {"id": "primary:dcim/a.jpg", "name": "a.jpg", "isDir": False, "size": 10, "modifiedMillis": 1700000000000, "mimeType": "image/jpeg"}
browse = {
    "list_request_roots": (0, j({})),
    "list_request_parent": (0, j({"parentId": "primary:dcim"})),
    "list_response": (1, j({"parentId": "primary:dcim", "entries": [entry, {"id": "d", "name": "sub", "isDir": True, "size": 0, "modifiedMillis": 0, "childCount": 2}]})),
    "list_response_float_sizes": (1, j({"entries": [dict(entry, size=1.5e3, modifiedMillis=-2.5)]})),
    "list_response_error": (1, j({"entries": [], "error": "permission denied"})),
    "list_response_hostile_name": (1, j({"entries": [dict(entry, name="\x1b]0;x\x07\u202e%3\t\n")]})),
    "get_request": (2, j({"id": "primary:dcim/a.jpg"})),
    "get_entry": (3, j({"id": "x", "name": "a.jpg", "size": 10, "chunkSize": 65536, "modifiedMillis": 0, "mimeType": "image/jpeg"})),
    "get_entry_negative": (3, j({"id": "x", "name": "a.jpg", "size": -1, "chunkSize": 0, "modifiedMillis": 0})),
    "error_with_code": (4, j({"message": "no such file", "code": "not_found"})),
    "error_empty": (4, j({})),
    "hello": (5, j({"name": "Pixel 8", "platform": "android"})),
    "hello_nulls": (5, j({"name": None, "platform": None})),
    "hello_number": (5, j({"name": 5})),
    "hello_truncated": (5, b'{"name":"Pix'),
}
for name, (selector, payload) in browse.items():
    write("browse_messages", name, bytes([selector]) + payload)

# --- byte reader script: op%4 0 chunk(len byte, bit 0x80: x257), 1 read(2 bytes), 2 end, 3 error
reader = {
    "chunks_then_read": bytes([0, 10, 0, 20, 1, 0, 25, 1, 0, 5]),
    "read_waits_for_chunks": bytes([1, 0, 40, 0, 16, 0, 16, 0, 16]),
    "big_chunks": bytes([0x80, 200, 1, 0xC0, 0, 0x80, 255]),
    "end_short": bytes([0, 3, 1, 0, 8, 2]),
    "end_then_reads": bytes([0, 9, 2, 1, 0, 4, 1, 0, 5, 1, 0, 1]),
    "error_wins": bytes([0, 30, 3, 1, 0, 2, 1, 0, 0]),
    "zero_read": bytes([1, 0, 0, 2, 1, 0, 0]),
}
for name, data in reader.items():
    write("byte_reader", name, data)


# --- frames: [mode | flags][frames of type, 2-byte length, payload]
def frame(ftype, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode()
    return bytes([ftype]) + struct.pack(">H", len(payload)) + payload


MANIFEST, MANIFEST_ACK, CHUNK, COMPLETE, DONE, CANCEL, ERROR, BATCH_MANIFEST, BATCH_ACK = range(1, 10)


def chunk(index, data):
    return frame(CHUNK, struct.pack(">I", index) + data)


def manifest(tid, name, size, chunk_size=4096):
    return frame(MANIFEST, j({"transferId": tid, "name": name, "size": size, "sha256": "", "chunkSize": chunk_size,
                              "totalChunks": (size + chunk_size - 1) // chunk_size}))


def batch(*files):
    return frame(BATCH_MANIFEST, j({"batchId": "b1", "senderName": "Peer", "files": [{"name": n, "size": s} for n, s in files]}))


def streamed_batch(ids, *files):
    return frame(BATCH_MANIFEST, j({"batchId": "b1", "senderName": "Peer", "files": [{"name": n, "size": s} for n, s in files],
                                    "stream": {"v": 1, "chunkSize": 4096, "ids": ids}}))


def streamed_ack(files=8, size=1 << 20, resume=()):
    return frame(BATCH_ACK, j({"accepted": True, "stream": {"v": 1, "files": files, "bytes": size, "resume": [list(r) for r in resume]}}))


frames = {
    "receive_streamed": bytes([0]) + streamed_batch(["t1", "t2"], ("a.txt", 10), ("b.bin", 9000)) + manifest("t1", "a.txt", 10)
    + chunk(0, b"0123456789") + frame(COMPLETE) + manifest("t2", "b.bin", 9000) + chunk(0, b"b" * 4096) + chunk(1, b"b" * 4096)
    + chunk(2, b"b" * 808) + frame(COMPLETE),
    "receive_streamed_other_id": bytes([0]) + streamed_batch(["t1"], ("a.txt", 10)) + manifest("t9", "a.txt", 10)
    + chunk(0, b"0123456789") + frame(COMPLETE),
    "receive_streamed_resume": bytes([0x10]) + streamed_batch(["t1"], ("b.bin", 9000))
    + frame(0, j({"size": 9000, "chunkSize": 4096, "nextChunk": 2})) + manifest("t1", "b.bin", 9000) + chunk(2, b"b" * 808) + frame(COMPLETE),
    "send_streamed": bytes([1]) + streamed_ack(2, 5000, [(1, 1)]) + frame(MANIFEST_ACK, j({"resumeFromChunk": 0}))
    + frame(MANIFEST_ACK, j({"resumeFromChunk": 1})) + frame(DONE) + frame(DONE) + frame(MANIFEST_ACK, j({"resumeFromChunk": 0})) + frame(DONE),
    "send_streamed_late_refusal": bytes([1]) + streamed_ack() + frame(MANIFEST_ACK, j({"resumeFromChunk": 0})) + frame(DONE)
    + frame(MANIFEST_ACK, j({"resumeFromChunk": 0, "rejectReason": "no"})),
    "send_streamed_bad_answers": bytes([1]) + streamed_ack(1, 1, [(99, 1), (0, 2**62)]) + frame(DONE) + frame(MANIFEST_ACK, j({"resumeFromChunk": 7})),
    "receive_one_file": bytes([0]) + batch(("a.txt", 10)) + manifest("t1", "a.txt", 10) + chunk(0, b"0123456789") + frame(COMPLETE),
    "receive_two_files": bytes([0]) + batch(("a.txt", 10), ("b.bin", 9000)) + manifest("t1", "a.txt", 10) + chunk(0, b"0123456789")
    + frame(COMPLETE) + manifest("t2", "b.bin", 9000) + chunk(0, b"b" * 4096) + chunk(1, b"b" * 4096) + chunk(2, b"b" * 808) + frame(COMPLETE),
    "receive_out_of_order": bytes([0]) + batch(("a.txt", 10)) + manifest("t1", "a.txt", 10) + chunk(1, b"0123456789") + frame(COMPLETE),
    "receive_past_size": bytes([0]) + batch(("a.txt", 10)) + manifest("t1", "a.txt", 10) + chunk(0, b"x" * 300) + frame(COMPLETE),
    "receive_other_file_than_offered": bytes([0]) + batch(("cat.jpg", 10)) + manifest("t1", "x.pdf", 3000) + chunk(0, b"%" * 3000) + frame(COMPLETE),
    "receive_path_name": bytes([0]) + batch(("a", 1)) + manifest("t1", "../a", 1) + chunk(0, b"a") + frame(COMPLETE),
    "receive_negative_size": bytes([0]) + batch(("a", -1)) + manifest("t1", "a", -1) + frame(COMPLETE),
    "receive_short_chunk": bytes([0]) + batch(("a.txt", 10)) + manifest("t1", "a.txt", 10) + frame(CHUNK, b"\x00\x00") + frame(COMPLETE),
    "receive_error_mid_file": bytes([0]) + batch(("a.txt", 10)) + manifest("t1", "a.txt", 10) + frame(ERROR, "disk full"),
    "receive_peer_cancels": bytes([0]) + batch(("a.txt", 10)) + manifest("t1", "a.txt", 10) + chunk(0, b"01234") + frame(CANCEL),
    "receive_unknown_type": bytes([0]) + batch(("a.txt", 10)) + frame(0x7F, "?") + frame(COMPLETE),
    "receive_we_cancel": bytes([0x20]) + batch(("a.txt", 10)) + manifest("t1", "a.txt", 10) + chunk(0, b"0123456789") + frame(COMPLETE),
    "receive_resume_record": bytes([0x10]) + batch(("b.bin", 9000)) + frame(0, j({"size": 9000, "chunkSize": 4096, "nextChunk": 2}))
    + manifest("t1", "b.bin", 9000) + chunk(2, b"b" * 808) + frame(COMPLETE),
    "receive_resume_record_ahead": bytes([0x10]) + batch(("b.bin", 9000)) + frame(0, j({"size": 9000, "chunkSize": 4096, "nextChunk": 99}))
    + manifest("t1", "b.bin", 9000) + frame(COMPLETE),
    "receive_resume_record_garbage": bytes([0x10]) + batch(("b.bin", 9000)) + frame(0, b'{"size":9000,"chunkSize":0,"nextChunk":1e400}')
    + manifest("t1", "b.bin", 9000) + frame(COMPLETE),
    "send_accepted": bytes([1]) + frame(BATCH_ACK, j({"accepted": True}))
    + (frame(MANIFEST_ACK, j({"resumeFromChunk": 0})) + frame(DONE)) * 3,
    "send_rejected": bytes([1]) + frame(BATCH_ACK, j({"accepted": False, "rejectReason": "\x1b[2Jno"})),
    "send_resume_far": bytes([1]) + frame(BATCH_ACK, j({"accepted": True})) + frame(MANIFEST_ACK, j({"resumeFromChunk": 2**62})) + frame(DONE)
    + frame(MANIFEST_ACK, j({"resumeFromChunk": -5})) + frame(DONE),
    "send_error_answer": bytes([1]) + frame(BATCH_ACK, j({"accepted": True})) + frame(MANIFEST_ACK, j({"resumeFromChunk": 0})) + frame(ERROR, b"\xff\xfe"),
    "send_we_cancel": bytes([0x21]) + frame(BATCH_ACK, j({"accepted": True})) + frame(MANIFEST_ACK, j({"resumeFromChunk": 0})),
    "send_peer_cancels": bytes([1]) + frame(BATCH_ACK, j({"accepted": True})) + frame(CANCEL),
    "raw_bad_length": bytes([2]) + b"\xff\xff\xff\xff" + b"\x00" * 40,
    "raw_zero_length": bytes([2]) + b"\x00\x00\x00\x00",
    "raw_garbage_frame": bytes([2]) + b"\x00\x00\x00\x10" + b"\x01" * 24 + b"\x02" * 32,
}
for name, data in frames.items():
    write("frames", name, data)
