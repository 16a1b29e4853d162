#!/usr/bin/env python3
"""Reads and edits the journal (jbd2) of an ext4 image, for the fixtures here.

  jbd2.py IMAGE list       one line per committed transaction of the log:
                           sequence, its descriptor, data, revoke and commit blocks
  jbd2.py IMAGE tear       zeroes the commit block of the log's last committed
                           transaction (a commit that never reached the disk)
  jbd2.py IMAGE damage     changes a byte of the first transaction's descriptor
                           block, past its tags (its checksum no longer matches)

Only what the fixtures need: a journal inode (number in the superblock) whose
extent tree lies in the inode itself, or a block map. Checksums are not
checked here.
"""
import struct
import sys

MAGIC = 0xC03B3998


def le(fmt, b, o):
    return struct.unpack_from("<" + fmt, b, o)[0]


def be(fmt, b, o):
    return struct.unpack_from(">" + fmt, b, o)[0]


class Image:
    def __init__(self, path):
        self.f = open(path, "r+b")
        sb = self.read(1024, 1024)
        self.bs = 1024 << le("I", sb, 24)
        ipg, isz = le("I", sb, 40), le("H", sb, 88) or 128
        incompat = le("I", sb, 96)
        desc = max(le("H", sb, 254), 32) if incompat & 0x80 else 32
        gdt = (le("I", sb, 20) + 1) * self.bs
        inum = le("I", sb, 0xE0)
        if inum == 0:
            sys.exit("jbd2.py: no journal inode (the journal is on another device)")
        group, index = (inum - 1) // ipg, (inum - 1) % ipg
        gd = self.read(gdt + group * desc, desc)
        table = le("I", gd, 8) | ((le("I", gd, 40) << 32) if desc >= 64 else 0)
        ino = self.read(table * self.bs + index * isz, isz)
        node = ino[40:100]
        self.extents = None
        if not le("I", ino, 32) & 0x80000:
            self.ptrs = [le("I", node, 4 * i) for i in range(15)]
            return
        if le("H", node, 0) != 0xF30A or le("H", node, 6) != 0:
            sys.exit("jbd2.py: the journal's extent tree is not in its inode")
        self.extents = []
        for i in range(le("H", node, 2)):
            e = 12 + 12 * i
            self.extents.append((le("I", node, e), le("H", node, e + 4),
                                 le("I", node, e + 8) | le("H", node, e + 6) << 32))

    def read(self, off, n):
        self.f.seek(off)
        return self.f.read(n)

    def where(self, jb):
        if self.extents is None:
            return self.mapped(jb) * self.bs
        for first, count, start in self.extents:
            if first <= jb < first + count:
                return (start + jb - first) * self.bs
        sys.exit("jbd2.py: journal block %d is not mapped" % jb)

    def mapped(self, jb):
        """A block-mapped journal: twelve blocks, then levels of pointer blocks."""
        per = self.bs // 4
        if jb < 12:
            return self.ptrs[jb]
        jb -= 12
        for level in (1, 2, 3):
            if jb < per ** level:
                ptr = self.ptrs[11 + level]
                for k in range(level - 1, -1, -1):
                    ptr = le("I", self.read(ptr * self.bs, self.bs), 4 * (jb // per ** k % per))
                return ptr
            jb -= per ** level
        sys.exit("jbd2.py: journal block past its block map")

    def block(self, jb):
        return self.read(self.where(jb), self.bs)

    def write(self, jb, at, data):
        self.f.seek(self.where(jb) + at)
        self.f.write(data)


def transactions(img):
    jsb = img.block(0)
    maxlen, first, seq, start = be("I", jsb, 16), be("I", jsb, 20), be("I", jsb, 24), be("I", jsb, 28)
    incompat = be("I", jsb, 40) if be("I", jsb, 4) == 4 else 0
    csum3, csum2, wide = incompat & 0x10, incompat & 0x8, incompat & 0x2
    tag = 16 if csum3 else 12 + (2 if csum2 else 0) - (0 if wide else 4)
    tail = 4 if csum2 or csum3 else 0
    out, cur, pos = [], {"desc": [], "data": [], "revoke": []}, start
    if start == 0:
        return out
    nxt = lambda p: first if p + 1 == maxlen else p + 1
    for _ in range(maxlen - first):
        b = img.block(pos)
        if be("I", b, 0) != MAGIC or be("I", b, 8) != seq:
            break
        kind = be("I", b, 4)
        if kind == 1:
            cur["desc"].append(pos)
            at, pos = 12, nxt(pos)
            while at + tag <= img.bs - tail:
                flags = be("I", b, at + 4) if csum3 else be("H", b, at + 6)
                cur["data"].append(pos)
                pos = nxt(pos)
                at += tag + (0 if flags & 2 else 16)
                if flags & 8:
                    break
            cur["tagsEnd"] = at
        elif kind == 5:
            cur["revoke"].append(pos)
            pos = nxt(pos)
        elif kind == 2:
            cur.update(seq=seq, commit=pos)
            out.append(cur)
            cur, seq, pos = {"desc": [], "data": [], "revoke": []}, seq + 1, nxt(pos)
        else:
            break
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    img = Image(sys.argv[1])
    ts = transactions(img)
    what = sys.argv[2]
    if what == "list":
        for t in ts:
            print("transaction %d: descriptor %s, data %s, revoke %s, commit %d"
                  % (t["seq"], t["desc"], t["data"], t["revoke"], t["commit"]))
    elif what == "tear":
        if not ts:
            sys.exit("jbd2.py: no committed transaction")
        img.write(ts[-1]["commit"], 0, bytes(img.bs))
    elif what == "damage":
        if not ts or not ts[0]["desc"]:
            sys.exit("jbd2.py: no descriptor block")
        at = ts[0]["tagsEnd"] + 16
        b = img.block(ts[0]["desc"][0])
        img.write(ts[0]["desc"][0], at, bytes([b[at] ^ 0x5A]))
    else:
        sys.exit(__doc__)


main()
