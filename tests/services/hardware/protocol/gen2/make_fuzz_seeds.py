#!/usr/bin/env python3
"""Writes the seed corpora of the gen2 fuzzers (corpus/frame, corpus/dispatch, corpus/decoder)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc32(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEB31D82E if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def frame(code: int, body: bytes = b"") -> bytes:
    head = b"\x0d\x0a\x0d\x0a" + struct.pack(">H", code) + struct.pack("<H", len(body)) + body
    return head + struct.pack(">I", crc32(head))


def sensor(groups) -> bytes:
    out = b"\x00\x00\x00\x00" + bytes([len(groups)])
    for ts, values in groups:
        out += bytes([len(values)]) + struct.pack("<Q", ts)
        for sid, v in values:
            out += bytes([sid]) + struct.pack("<f", v)
    return out


PARAMS = struct.pack("<H", 2) + struct.pack("<II", 104, 0x00ABCDEF) + struct.pack("<II", 131, 0x34333231)
INPUTS = struct.pack("<H", 1) + bytes([5, 2]) + struct.pack("<II", 300, 301)
OUTPUTS = struct.pack("<H", 1) + bytes([1, 0, 2, 1, 2]) + struct.pack("<5f", 1000, 2000, 1, 1000, 50)
UPDATES = bytes([1, 0, 2])
SENSOR = sensor([(1700000000000000, [(1, 1.5), (2, -3.0)]), (1700000000001000, [(1, 1.75)])])


def write(kind: str, name: str, data: bytes) -> None:
    folder = os.path.join(HERE, "corpus", kind)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Frame layer: a chunking seed byte, then raw bytes.
ok = frame(0x0203)
bad_crc = bytearray(frame(0x0205, b"\x03\x11"))
bad_crc[-1] ^= 1
write("frame", "heartbeat", b"\x01" + frame(0x0801))
write("frame", "sensor_data", b"\x02" + frame(0x0903, SENSOR))
write("frame", "garbage_then_frame", b"\x03" + b"\x00\xff\x0d\x0a\x0d" + ok)
write("frame", "stray_0d", b"\x04" + b"\x0d" + ok + ok)
write("frame", "length_2089", b"\x05" + b"\x0d\x0a\x0d\x0a\x09\x03\x29\x08" + ok)
write("frame", "length_2088", b"\x06" + frame(0x0A02, bytes(range(256)) * 8 + bytes(40)))
write("frame", "bad_checksum", b"\x07" + bytes(bad_crc) + ok)
write("frame", "pages", b"\x08" + frame(0x0B05, PARAMS[:5]) + frame(0x0B06, PARAMS[5:]))

# Dispatch layer: messages of (selector, length, body); selectors index the
# harness's table of known codes (0xF0 and above: explicit code follows).
KNOWN = [0x0103, 0x0104, 0x0202, 0x0203, 0x0205, 0x0301, 0x0303, 0x0401, 0x0402, 0x0706, 0x0803, 0x0903,
         0x0904, 0x0A02, 0x0A03, 0x0A05, 0x0A06, 0x0B05, 0x0B06, 0x0C04, 0x0101]


def msg(code: int, body: bytes = b"") -> bytes:
    if code in KNOWN:
        head = bytes([KNOWN.index(code)])
    else:
        head = b"\xf0" + struct.pack(">H", code)
    return head + struct.pack("<H", len(body)) + body


write("dispatch", "acks", msg(0x0203) + msg(0x0203) + msg(0x0202) + msg(0x0803) + msg(0x0706) + msg(0x0402))
write("dispatch", "firmware", msg(0x0104, b"\x01\x00\x00") + msg(0x0103, b"\x01\x02") + msg(0x0104, b"\x01\x02\x03\x04"))
write("dispatch", "faults_switch", msg(0x0205, b"\x03\x11") + msg(0x0205) + msg(0x0904, b"\x00") + msg(0x0904))
write("dispatch", "errors", msg(0x0301, b"\x01") + msg(0x0303) + msg(0x0401, b"\x01\x02") + msg(0x0E01, b"\xab"))
write("dispatch", "sensor", msg(0x0903, SENSOR) + msg(0x0903, SENSOR[:-3]) + msg(0x0903, sensor([(5, [])] * 3)))
write("dispatch", "params_pages", msg(0x0B05, PARAMS[:7]) + msg(0x0B05, PARAMS[7:11]) + msg(0x0B06, PARAMS[11:]))
write("dispatch", "pages_interrupted", msg(0x0B05, PARAMS[:7]) + msg(0x0203) + msg(0x0B06, PARAMS[7:]))
write("dispatch", "inputs_outputs", msg(0x0A02, INPUTS[:4]) + msg(0x0A03, INPUTS[4:]) + msg(0x0A05, OUTPUTS[:6])
      + msg(0x0A06, OUTPUTS[6:]) + msg(0x0C04, UPDATES))
write("dispatch", "output_cut_short", msg(0x0A06, OUTPUTS[:-4]))

# Decoder layer: a selector byte (0 sensor data, 1 parameters, 2 inputs,
# 3 outputs, 4 protocols updated), then the body.
write("decoder", "sensor_one_group", b"\x00" + sensor([(3, [(1, 1.5)])]))
write("decoder", "sensor", b"\x00" + SENSOR)
write("decoder", "sensor_more_groups_than_held", b"\x00" + SENSOR[:4] + b"\x03" + SENSOR[5:])
write("decoder", "params", b"\x01" + PARAMS)
write("decoder", "params_wrong_size", b"\x01" + PARAMS[:-1])
write("decoder", "inputs", b"\x02" + INPUTS)
write("decoder", "outputs", b"\x03" + OUTPUTS)
write("decoder", "outputs_ending_inside_definition", b"\x03" + OUTPUTS[:-10])
write("decoder", "updates", b"\x04" + UPDATES)
