#!/usr/bin/env python3
"""What make.sh runs on the mounted volume while it copies it.

  writer.py extend FILE   appends 64 KiB O_DIRECT writes to FILE (as a
                          database's log grows), cutting it back to a third
                          whenever it would pass 3 MiB
  writer.py shrink FILE   writes 3 MiB over FILE, sends them to the disk
                          and cuts FILE to 1 MiB at once, and again
  writer.py hold FILE     writes FILE, removes its name and keeps it open

Each runs until it is killed. Every line written is distinct, so that any
block out of place shows.
"""
import ctypes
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


def shrink(path):
    # The writes are sent to the disk and the file cut short at once: the
    # cut waits for those writes with the file's new size already logged
    # and its blocks past it not yet let go.
    libc = ctypes.CDLL(None, use_errno=True)
    SYNC_FILE_RANGE_WRITE = 2
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    n = 0
    while True:
        os.pwrite(fd, lines(b"shrink", n, 3 << 20), 0)
        libc.sync_file_range(fd, ctypes.c_longlong(0), ctypes.c_longlong(0), SYNC_FILE_RANGE_WRITE)
        os.ftruncate(fd, (1 << 20) + 1000)
        n += 1


def hold(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, lines(b"held", 0, 200000))
    os.fsync(fd)
    os.unlink(path)
    while True:
        time.sleep(1)


{"extend": extend, "shrink": shrink, "hold": hold}[sys.argv[1]](sys.argv[2])
