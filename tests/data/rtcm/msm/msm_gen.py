#!/usr/bin/env python3
"""Writes small RTCM 3 MSM streams from a known truth, for the MSM decoder tests.

Usage: python3 msm_gen.py OUTDIR

Writes OUTDIR/msm4.rtcm3 (MSM4 of GPS, Galileo, QZSS and BeiDou, three epochs at 1 Hz) and
OUTDIR/rate7.rtcm3 (the same epochs as MSM7 with phase-range rates, so that Doppler has a sign
to compare). One signal loses lock before the last epoch (RESET). The MSM5 and MSM7 fixtures are made from msm4.rtcm3 by an outside converter:

  str2str -in file://msm4.rtcm3#rtcm3 -out file://msm5.rtcm3#rtcm3 -msg "1075,1095,1115,1125"
  str2str -in file://msm4.rtcm3#rtcm3 -out file://msm7.rtcm3#rtcm3 -msg "1077,1097,1117,1127"

The generator packs the bits itself (standard library only) and never uses the code under test.
Epochs start at GPS week 2300, time of week 200000 s (2024-02-06 07:33:20 GPS).
"""
import os
import sys

C = 299792458.0
RMS = C / 1000.0  # metres of one millisecond
WEEK, TOW0 = 2300, 200000000

# Carrier frequencies (Hz) of the signal ids used below, by system letter.
FREQ = {
    "G": {2: 1575.42e6, 15: 1227.60e6, 22: 1176.45e6},
    "E": {2: 1575.42e6, 14: 1207.14e6, 22: 1176.45e6},
    "J": {2: 1575.42e6, 15: 1227.60e6},
    "C": {2: 1561.098e6, 14: 1207.14e6},
}
MSG_BASE = {"G": 1070, "E": 1090, "J": 1110, "C": 1120}

# sat, range at the first epoch (m), range rate (m/s), signals {id: (cn0, lock indicator)}.
SATS = {
    "G": [(3, 21234567.891, -512.25, {2: (45, 15), 15: (38, 12), 22: (41, 9)}),
          (17, 23456789.012, 304.5, {2: (47, 15), 15: (36, 3)}),
          (28, 24876543.210, 12.75, {2: (40, 7)})],
    "E": [(5, 24123456.789, -250.5, {2: (44, 15), 14: (42, 15), 22: (43, 14)}),
          (30, 26543210.987, 401.0, {2: (39, 11), 22: (40, 11)})],
    "J": [(2, 37123456.001, -40.0, {2: (46, 15), 15: (44, 15)})],
    "C": [(8, 36234567.123, 1.5, {2: (42, 15), 14: (41, 13)}),
          (21, 21765432.456, -620.0, {2: (48, 15), 14: (46, 15)})],
}
# One lock reset: (system, satellite, signal id, epoch).
RESET = ("G", 17, 15, 2)


class Bits:
    def __init__(self):
        self.v, self.n = 0, 0

    def put(self, bits, val):
        self.v = (self.v << bits) | (val & ((1 << bits) - 1))
        self.n += bits

    def data(self):
        pad = (-self.n) % 8
        return (self.v << pad).to_bytes((self.n + pad) // 8, "big")


def crc24q(b):
    crc = 0
    for byte in b:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def frame(payload):
    head = bytes([0xD3, len(payload) >> 8, len(payload) & 0xFF]) + payload
    return head + crc24q(head).to_bytes(3, "big")


def rnd(x):
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


def msm(sysc, kind, epoch, last):
    """One MSM message of a system at an epoch; kind 4 or 7."""
    sats = SATS[sysc]
    sigs = sorted({s for _, _, _, sg in sats for s in sg})
    b = Bits()
    b.put(12, MSG_BASE[sysc] + kind)
    b.put(12, 7)  # station id
    tow = TOW0 + 1000 * epoch
    b.put(30, tow - 14000 if sysc == "C" else tow)
    b.put(1, 0 if last else 1)
    b.put(3, 0); b.put(7, 0); b.put(2, 0); b.put(2, 0); b.put(1, 0); b.put(3, 0)
    satmask = 0
    for s, *_ in sats:
        satmask |= 1 << (64 - s)
    b.put(64, satmask)
    sigmask = 0
    for s in sigs:
        sigmask |= 1 << (32 - s)
    b.put(32, sigmask)
    cells = []
    for s, r0, rate, sg in sats:
        for sig in sigs:
            b.put(1, 1 if sig in sg else 0)
            if sig in sg:
                cells.append((s, r0, rate, sig, sg[sig]))
    rough, rates = [], []
    for s, r0, rate, sg in sats:
        r = r0 + rate * epoch
        units = rnd(r / RMS * 1024)
        rough.append(units)
        rates.append(rnd(rate))
    for u in rough:
        b.put(8, u >> 10)
    if kind == 7:
        for _ in rough:
            b.put(4, 0)
    for u in rough:
        b.put(10, u & 1023)
    if kind == 7:
        for v in rates:
            b.put(14, v)
    fine_pr, fine_ph, fine_rr = [], [], []
    for s, r0, rate, sig, _ in cells:
        idx = [x[0] for x in sats].index(s)
        r = r0 + rate * epoch
        base = rough[idx] / 1024 * RMS
        lam = C / FREQ[sysc][sig]
        # The phase range sits a few metres from the code range, differently per signal.
        ph = r + 3.25 + 0.5 * sig
        if kind == 4:
            fine_pr.append(rnd((r - base) / RMS * 2**24))
            fine_ph.append(rnd((ph - base) / RMS * 2**29))
        else:
            fine_pr.append(rnd((r - base) / RMS * 2**29))
            fine_ph.append(rnd((ph - base) / RMS * 2**31))
        fine_rr.append(rnd((rate - rates[idx] + 0.0123 * sig) * 10000))
        del lam
    pw, hw = (15, 22) if kind == 4 else (20, 24)
    for v in fine_pr:
        b.put(pw, v)
    for v in fine_ph:
        b.put(hw, v)
    for s, _, _, sig, (cn0, lock) in cells:
        if (sysc, s, sig, epoch) == RESET:
            lock = 1  # the receiver lost lock on this signal just before the last epoch
        b.put(4 if kind == 4 else 10, lock if kind == 4 else lock * 20)
    for _ in cells:
        b.put(1, 0)
    for *_, (cn0, lock) in cells:
        b.put(6 if kind == 4 else 10, cn0 if kind == 4 else cn0 * 16 + 5)
    if kind == 7:
        for v in fine_rr:
            b.put(15, v)
    return frame(b.data())


def stream(kind):
    out = b""
    order = ["G", "E", "J", "C"]
    for epoch in range(3):
        for i, sysc in enumerate(order):
            out += msm(sysc, kind, epoch, i == len(order) - 1)
    return out


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(os.path.join(outdir, "msm4.rtcm3"), "wb") as f:
        f.write(stream(4))
    with open(os.path.join(outdir, "rate7.rtcm3"), "wb") as f:
        f.write(stream(7))


if __name__ == "__main__":
    main()
