#!/usr/bin/env python3
"""What make.sh runs on the mounted volume while it copies it.

  writer.py extend FILE   appends 64 KiB O_DIRECT writes to FILE (as a
                          database's log grows), cutting it back to a third
                          whenever it would pass 3 MiB
  writer.py hold FILE     writes FILE, removes its name and keeps it open

Each runs until it is killed. Every line written is distinct, so that any
block out of place shows.
"""
import mmap
import os
import sys
import time


def lines(tag, n, size):
    out = bytearray()
    i = 0
    while len(out) < size:
        out += b"%s %08d line %06d of what the writer writes ..............\n" % (tag, n, i)
        i += 1
    return bytes(out[:size])


def extend(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_DIRECT, 0o644)
    buf = mmap.mmap(-1, 65536)  # page-aligned, as O_DIRECT needs
    off, n = 0, 0
    while True:
        if off + 65536 > 3 << 20:
            off = off // 3 // 4096 * 4096 + 1000
            os.ftruncate(fd, off)
            off = (off + 4095) // 4096 * 4096
        buf.seek(0)
        buf.write(lines(b"extend", n, 65536))
        os.pwrite(fd, buf, off)
        off += 65536
        n += 1
        time.sleep(0.002)


def hold(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, lines(b"held", 0, 200000))
    os.fsync(fd)
    os.unlink(path)
    while True:
        time.sleep(1)


{"extend": extend, "hold": hold}[sys.argv[1]](sys.argv[2])
