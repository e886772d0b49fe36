#!/usr/bin/python3
"""One get_threads call with Debian's python3-grpcio, as a script would make it."""
import sys
import time

import grpc


def decode_text(message: bytes) -> str:
    # Field 1, length-delimited: 0A, varint length, text.
    if not message:
        return ""
    at, length, shift = 1, 0, 0
    while True:
        byte = message[at]
        at += 1
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return message[at:at + length].decode("utf-8")


def main() -> int:
    with grpc.insecure_channel("localhost:1338") as channel:
        call = channel.unary_unary(
            "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetThreadDump",
            request_serializer=lambda _: b"",
            response_deserializer=lambda raw: raw,
        )
        try:
            response = call(None)
        except grpc.RpcError as error:
            sys.stderr.write(time.strftime("%Y/%m/%d %H:%M:%S ") +
                             f"error running command: {error.code()} {error.details()}\n")
            return 1
    text = decode_text(response)
    record = time.strftime("%Y/%m/%d %H:%M:%S ") + "Thread dump:\n" + text
    sys.stderr.write(record if record.endswith("\n") else record + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
