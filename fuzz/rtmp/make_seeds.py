#!/usr/bin/env python3
"""Writes the seed corpus of the RTMP fuzz targets (corpus/<target>/<name>), one file per
seed: well-formed examples of what each target decodes, so that fuzzing starts from inputs
that reach deep into the decoders and the corpus replay in the tests covers the main paths.
Run it again after changing a seed; the files it writes are the ones kept in the repository."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(v):
    return b"\x00" + struct.pack(">d", v)


def amf_bool(v):
    return b"\x01" + (b"\x01" if v else b"\x00")


def amf_key(k):
    b = k.encode()
    return struct.pack(">H", len(b)) + b


def amf_obj(pairs):
    return b"\x03" + b"".join(amf_key(k) + v for k, v in pairs) + b"\x00\x00\x09"


def amf_ecma(pairs):
    return (b"\x08" + struct.pack(">I", len(pairs)) + b"".join(amf_key(k) + v for k, v in pairs)
            + b"\x00\x00\x09")


def amf_strict(values):
    return b"\x0a" + struct.pack(">I", len(values)) + b"".join(values)


NULL = b"\x05"


def status(code, level="status", description=""):
    return amf_obj([("level", amf_str(level)), ("code", amf_str(code)),
                    ("description", amf_str(description))])


def command(name, txn, *args):
    return amf_str(name) + amf_num(txn) + b"".join(args)


CONNECT_RESULT = command("_result", 1,
                         amf_obj([("fmsVer", amf_str("FMS/3,0,1,123")), ("capabilities", amf_num(31))]),
                         amf_obj([("level", amf_str("status")),
                                  ("code", amf_str("NetConnection.Connect.Success")),
                                  ("description", amf_str("Connection succeeded.")),
                                  ("objectEncoding", amf_num(0))]))
CREATE_STREAM_RESULT = command("_result", 4, NULL, amf_num(1))
PUBLISH_START = command("onStatus", 0, NULL,
                        status("NetStream.Publish.Start", description="title?key=abc is now published"))
PUBLISH_FAILED = command("onStatus", 0, NULL,
                         status("NetStream.Publish.Failed", "error", "Stream already publishing"))
CONNECT_ERROR = command("_error", 1, NULL,
                        status("NetConnection.Connect.Rejected", "error",
                               "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : "
                               "?reason=needauth&user=u&salt=s1&challenge=c1&opaque=o1"))
METADATA = (amf_str("onMetaData")
            + amf_ecma([("duration", amf_num(0)), ("width", amf_num(640)), ("height", amf_num(360)),
                        ("videocodecid", amf_num(7)), ("audiocodecid", amf_num(10)),
                        ("stereo", amf_bool(True)), ("encoder", amf_str("tidecast"))]))
# AMF3: an object with a sealed trait of two members, an integer, a double and a string.
AMF3_OBJECT = (b"\x0a" + b"\x23" + b"\x01" + b"\x09code" + b"\x0blevel"
               + b"\x06\x2fNetStream.Publish.Start" + b"\x06\x0dstatus")
AMF3_VALUES = b"\x04\x7f" + b"\x04\x81\x80\x01" + b"\x05" + struct.pack(">d", 2.5) + b"\x06\x07abc" + b"\x06\x00"


def user_control(event, *values):
    return struct.pack(">H", event) + b"".join(struct.pack(">I", v) for v in values)


def chunks(csid, msg_type, body, stream_id=0, timestamp=0, chunk_size=128, fmt0=True):
    """One message as a type-0 chunk followed by type-3 continuations."""
    out = b""
    first = True
    for off in range(0, max(len(body), 1), chunk_size):
        part = body[off:off + chunk_size]
        if first:
            ts = min(timestamp, 0xFFFFFF)
            out += bytes([csid]) + ts.to_bytes(3, "big") + len(body).to_bytes(3, "big")
            out += bytes([msg_type]) + struct.pack("<I", stream_id)
            if timestamp >= 0xFFFFFF:
                out += struct.pack(">I", timestamp)
            first = False
        else:
            out += bytes([0xC0 | csid])
        out += part
    return out


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def amf_seeds():
    # First byte: 0 AMF0 list, 1 AMF0 list with names, 2 AMF3, 3 AMF0 array (next byte: count),
    # 4 one AMF3 value.
    write("fuzz_rtmp_amf", "connect-result", b"\x00" + CONNECT_RESULT)
    write("fuzz_rtmp_amf", "publish-start", b"\x00" + PUBLISH_START)
    write("fuzz_rtmp_amf", "metadata", b"\x00" + METADATA)
    write("fuzz_rtmp_amf", "named-props", b"\x01" + amf_key("code") + amf_str("NetStream.Failed")
          + amf_key("level") + amf_str("error") + b"\x00\x00\x09")
    write("fuzz_rtmp_amf", "strict-array-date-long-string",
          b"\x00" + amf_strict([amf_num(1), amf_str("two"), NULL, b"\x06"])
          + b"\x0b" + struct.pack(">d", 1.7e12) + b"\x00\x00"
          + b"\x0c" + struct.pack(">I", 300) + b"x" * 300)
    write("fuzz_rtmp_amf", "nested-objects",
          b"\x00" + amf_obj([("a", amf_obj([("b", amf_ecma([("c", amf_num(3))]))]))]))
    write("fuzz_rtmp_amf", "amf3-object", b"\x02" + AMF3_OBJECT)
    write("fuzz_rtmp_amf", "amf3-values", b"\x02" + AMF3_VALUES)
    write("fuzz_rtmp_amf", "array-of-three", b"\x03\x03" + amf_num(1) + amf_str("x") + amf_bool(False))
    write("fuzz_rtmp_amf", "amf3-prop", b"\x04\x01" + b"\x09code" + b"\x06\x07abc")
    write("fuzz_rtmp_amf", "switch-to-amf3", b"\x00" + b"\x11" + AMF3_OBJECT)


def chunk_seeds():
    # First byte: low 3 bits pick the announced chunk size (0: 128), 0x80 sends acknowledgements,
    # 0x40 reads chunk by chunk.
    handshake_replies = (chunks(2, 1, struct.pack(">I", 4096))
                         + chunks(2, 5, struct.pack(">I", 2500000))
                         + chunks(2, 6, struct.pack(">I", 2500000) + b"\x02"))
    write("fuzz_rtmp_chunk", "control-messages", b"\x00" + handshake_replies)
    write("fuzz_rtmp_chunk", "result-over-chunks", b"\x00" + chunks(3, 0x14, CONNECT_RESULT))
    write("fuzz_rtmp_chunk", "result-chunk-by-chunk", b"\x40" + chunks(3, 0x14, CONNECT_RESULT))
    write("fuzz_rtmp_chunk", "acks-and-ping", b"\x80" + chunks(2, 4, user_control(6, 1234))
          + chunks(3, 0x14, PUBLISH_START, stream_id=1))
    # Type 1 and type 2 headers reusing the previous message's fields, an extended timestamp,
    # a two-byte and a three-byte basic header.
    body = b"\x17\x00\x00\x00\x00" + b"\x01" * 40
    seq = chunks(4, 9, body, stream_id=1, timestamp=0x1000000)
    seq += bytes([0x44]) + (33).to_bytes(3, "big") + len(body).to_bytes(3, "big") + b"\x09" + body
    seq += bytes([0x84]) + (33).to_bytes(3, "big") + body
    seq += b"\x00\x05" + (0).to_bytes(3, "big") + (4).to_bytes(3, "big") + b"\x08" + struct.pack("<I", 1) + b"\xaf\x01\x21\x10"
    seq += b"\x01\x05\x01" + (0).to_bytes(3, "big") + (2).to_bytes(3, "big") + b"\x08" + struct.pack("<I", 1) + b"\xaf\x00"
    write("fuzz_rtmp_chunk", "media-header-types", b"\x00" + seq)
    write("fuzz_rtmp_chunk", "tiny-chunks", b"\x01" + chunks(3, 0x14, PUBLISH_START, chunk_size=1))


def server_seeds():
    # First byte: 0x80 reads a whole byte stream (chunked messages); otherwise the second byte
    # (modulo 24) is the type of one message whose body is the rest.
    one = {
        "connect-result": (0x14, CONNECT_RESULT),
        "create-stream-result": (0x14, CREATE_STREAM_RESULT),
        "publish-start": (0x14, PUBLISH_START),
        "publish-failed": (0x14, PUBLISH_FAILED),
        "connect-rejected-auth": (0x14, CONNECT_ERROR),
        "close": (0x14, command("close", 0, NULL)),
        "bw-done": (0x14, command("onBWDone", 0, NULL, amf_num(8192))),
        "checkbw": (0x14, command("_onbwcheck", 6, NULL)),
        "metadata": (0x12, METADATA),
        "chunk-size": (0x01, struct.pack(">I", 4096)),
        "ack": (0x03, struct.pack(">I", 100000)),
        "ping-request": (0x04, user_control(6, 99)),
        "stream-begin": (0x04, user_control(0, 1)),
        "buffer-empty": (0x04, user_control(31, 1)),
        "window-ack-size": (0x05, struct.pack(">I", 2500000)),
        "peer-bandwidth": (0x06, struct.pack(">I", 2500000) + b"\x02"),
        "flex-message": (0x11, b"\x00" + PUBLISH_START),
        "aggregate": (0x16, b"\x12" + len(METADATA).to_bytes(3, "big") + b"\x00\x00\x00\x00\x00\x00\x00"
                      + METADATA + struct.pack(">I", 11 + len(METADATA))),
    }
    for name, (msg_type, body) in one.items():
        write("fuzz_rtmp_server", name, b"\x00" + bytes([msg_type]) + body)
    stream = (chunks(2, 5, struct.pack(">I", 2500000)) + chunks(2, 6, struct.pack(">I", 2500000) + b"\x02")
              + chunks(2, 1, struct.pack(">I", 4096)) + chunks(3, 0x14, CONNECT_RESULT, chunk_size=4096)
              + chunks(3, 0x14, CREATE_STREAM_RESULT, chunk_size=4096)
              + chunks(2, 4, user_control(0, 1), chunk_size=4096)
              + chunks(5, 0x14, PUBLISH_START, stream_id=1, chunk_size=4096))
    write("fuzz_rtmp_server", "stream-to-publish", b"\x80" + stream)
    write("fuzz_rtmp_server", "stream-publish-failed", b"\x80" + chunks(5, 0x14, PUBLISH_FAILED, stream_id=1))


def http_reply(body, minimal=False):
    if minimal:
        head = "HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body)
    else:
        head = ("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: application/x-fcs\r\n"
                "Content-Length: %d\r\n\r\n" % len(body))
    return head.encode() + body


def tunnel_seeds():
    # First byte: 0x80 the wait for the stream, 0x00 the publishing path; then the replies.
    ping = chunks(2, 4, user_control(6, 1234))
    start = chunks(5, 0x14, PUBLISH_START, stream_id=1)
    write("fuzz_rtmp_tunnel", "message-split-across-replies",
          b"\x00" + http_reply(b"\x01" + ping[:5], True) + http_reply(b"\x01" + ping[5:]))
    write("fuzz_rtmp_tunnel", "empty-and-short-replies",
          b"\x00" + http_reply(b"", True) + http_reply(b"\x01", True)
          + b"".join(http_reply(b"\x01" + ping[i:i + 3], True) for i in range(0, len(ping), 3)))
    write("fuzz_rtmp_tunnel", "publish-refused",
          b"\x00" + http_reply(b"\x01" + chunks(5, 0x14, PUBLISH_FAILED, stream_id=1)))
    write("fuzz_rtmp_tunnel", "wait-for-start",
          b"\x80" + b"".join(http_reply(b"\x01" + start[i:i + 40], i % 80 == 0) for i in range(0, len(start), 40)))
    write("fuzz_rtmp_tunnel", "two-lengths",
          b"\x00" + b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nContent-Length: 3\r\n\r\n\x01ab")


def url_seeds():
    urls = {
        "plain": "rtmp://live.example.com/live/title?key=abc123",
        "port-and-app-path": "rtmp://127.0.0.1:1936/app/inst/stream-name",
        "ipv6": "rtmp://[::1]:1935/live/stream?token=t0k&nonce=n1",
        "rtmps": "rtmps://ingest.example.com:443/app/stream",
        "rtmpt": "rtmpt://example.com/app/mp4:folder/file.mp4?x=1",
        "options": "rtmp://h/app/s app=other/inst tcUrl=rtmp://h/other flashver=FMLE/3.0 live=1 "
                   "playpath=s2 token=secret buffer=3000",
        "conn-values": "rtmp://h/app/s conn=B:1 conn=S:Hello\\20World conn=N:3.5 conn=Z: "
                       "conn=O:1 conn=NS:name:v conn=NO:inner:1 conn=NN:n:2 conn=O:0 conn=O:0",
        "no-app": "rtmp://host",
        "rtmfp-unsupported": "rtmfp://127.0.0.1:4433/live/stream",
        "rtmpe-default-port": "rtmpe://example.com/live",
    }
    for name, url in urls.items():
        write("fuzz_rtmp_url", name, url.encode())


if __name__ == "__main__":
    amf_seeds()
    chunk_seeds()
    server_seeds()
    tunnel_seeds()
    url_seeds()
