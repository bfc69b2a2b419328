#!/usr/bin/env python3
"""Makes the seed images in corpus/ with mkfs.fat and mtools, stored sparse (see fat_fuzz.cpp):
only the sectors that are not all zeros. Run it again after changing what the seeds hold."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SECTOR = 512
# dosfstools installs mkfs.fat in /usr/sbin, which Debian leaves out of an ordinary user's PATH.
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null",
           PATH=os.pathsep.join([os.environ.get("PATH", os.defpath), "/usr/sbin", "/sbin"]))
PACKAGES = {"mkfs.fat": "dosfstools", "mcopy": "mtools", "mmd": "mtools", "mdel": "mtools"}


def run(*argv):
    try:
        subprocess.run(argv, check=True, env=ENV, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        sys.exit(f"make_seeds: {argv[0]} not found: install the Debian package "
                 f"{PACKAGES.get(argv[0], argv[0])} (scripts/install-deps)")


def blank(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def fill(image, tmp):
    """The tree every seed holds: what the firmware's card looks like."""
    def put(name, data):
        src = os.path.join(tmp, "src")
        with open(src, "wb") as f:
            f.write(data)
        run("mcopy", "-i", image, "-D", "o", src, "::" + name)

    put("/SHLOG.TXT", b"power up\nshot 1\n")
    run("mmd", "-i", image, "::/LOG")
    put("/LOG/S0001.DAT", bytes((i * 7) & 0xFF for i in range(1500)))
    put("/LOG/S0002.DAT", b"")
    put("/LOG/GONE.DAT", b"x" * 600)
    put("/LOG/S0003.DAT", bytes(range(256)) * 3)
    run("mdel", "-i", image, "::/LOG/GONE.DAT")
    put("/Long Name Here.txt", b"long")
    run("mmd", "-i", image, "::/LOG/SUB")
    put("/LOG/SUB/DEEP.BIN", b"deep")


def sparse(image, offset=0):
    with open(image, "rb") as f:
        data = f.read()
    sectors = len(data) // SECTOR
    out = bytearray(b"SLSI" + struct.pack("<I", sectors))
    for s in range(sectors):
        block = data[s * SECTOR:(s + 1) * SECTOR]
        if any(block):
            out += struct.pack("<I", s) + block
    return bytes(out)


def make(name, fat, size, spc=None, partitioned=False, patch=None):
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "card.img")
        blank(image, size)
        mkfs = ["mkfs.fat", "-F", str(fat), "--invariant"]
        if spc:
            mkfs += ["-s", str(spc)]
        target = image
        if partitioned:
            start = 2048
            mbr = bytearray(SECTOR)
            mbr[446 + 4] = 0x06
            mbr[446 + 8:446 + 16] = struct.pack("<II", start, size // SECTOR - start)
            mbr[510:512] = b"\x55\xaa"
            with open(image, "r+b") as f:
                f.write(mbr)
            mkfs += ["--offset", str(start), "-h", str(start)]
            target = image + "@@" + str(start * SECTOR)
        run(*mkfs, image)
        fill(target, tmp)
        if patch:
            patch(image)
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(sparse(image))


def chain_loop(image):
    """FAT12: the first file's first cluster (2, the LOG directory follows) links to itself."""
    with open(image, "r+b") as f:
        f.seek(SECTOR + 3)  # FAT entry of cluster 2, 12 bits from byte 3
        f.write(b"\x02\x00")


def main():
    os.makedirs(CORPUS, exist_ok=True)
    make("fat12.slsi", 12, 200 * 1024)
    make("fat16.slsi", 16, 4 * 1024 * 1024, spc=1)
    make("fat32.slsi", 32, 33 * 1024 * 1024, spc=1)
    make("fat16_mbr.slsi", 16, 5 * 1024 * 1024, spc=1, partitioned=True)
    make("fat12_loop.slsi", 12, 200 * 1024, patch=chain_loop)
    total = sum(os.path.getsize(os.path.join(CORPUS, n)) for n in os.listdir(CORPUS))
    print(f"{len(os.listdir(CORPUS))} seeds, {total} bytes")


if __name__ == "__main__":
    sys.exit(main())
