#!/usr/bin/env python3
"""Writes a short RTCM 3 stream whose GPS pseudoranges are computed from known orbits and a known
station, with the RINEX 3.04 navigation file of the same orbits, for the positioning tests.

Usage: python3 spp_gen.py OUTDIR

Writes OUTDIR/spp.rtcm3 (a 1005 with the station, then two 1 Hz epochs of GPS MSM4 on L1 C/A),
OUTDIR/spp.nav, and OUTDIR/spp_b.rtcm3, the same for a second station (STATION_B). The ranges
are geometric (Sagnac included) plus the satellite clock's relativistic term, with no ionosphere or troposphere, so a single-point solution with those
corrections off lands on the station within centimetres. Standard library only; the bits are
packed here, never by the code under test.

Station: ECEF -2470878.8775 5098082.859 2920572.0661. Epochs: GPS week 2300, time of week
200000 s and 200001 s (2024-02-06 07:33:20 GPS); orbits with toe 201600 s.
"""
import math
import os
import sys

C = 299792458.0
MU = 3.986005e14
WE = 7.2921151467e-5
RMS = C / 1000.0
WEEK, TOW0, TOE = 2300, 200000, 201600
STATION = (-2470878.8775, 5098082.859, 2920572.0661)
# A second station 67 m away, seen on the same orbits: two streams whose positions differ.
STATION_B = (STATION[0] + 40.0, STATION[1] - 40.0, STATION[2] + 36.0)
SQRTA, ECC, INC = 5153.7954, 0.005, math.radians(55.0)


def orbits():
    """24 satellites: 6 planes of 4, PRN 1 to 24."""
    out = []
    for plane in range(6):
        for slot in range(4):
            prn = plane * 4 + slot + 1
            out.append({"prn": prn, "omega0": math.radians(plane * 60.0 - 180.0),
                        "m0": math.radians(slot * 90.0 + plane * 15.0 - 180.0), "w": 0.3})
    return out


def sat_pos(o, t):
    a = SQRTA ** 2
    n = math.sqrt(MU / a ** 3)
    tk = t - TOE
    m = o["m0"] + n * tk
    e = m
    for _ in range(30):
        e = m + ECC * math.sin(e)
    v = math.atan2(math.sqrt(1 - ECC ** 2) * math.sin(e), math.cos(e) - ECC)
    u = v + o["w"]
    r = a * (1 - ECC * math.cos(e))
    om = o["omega0"] - WE * tk - WE * TOE
    xp, yp = r * math.cos(u), r * math.sin(u)
    x = xp * math.cos(om) - yp * math.cos(INC) * math.sin(om)
    y = xp * math.sin(om) + yp * math.cos(INC) * math.cos(om)
    z = yp * math.sin(INC)
    rel = -2.0 * math.sqrt(MU * a) * ECC * math.sin(e) / C ** 2  # satellite clock, seconds
    return (x, y, z), rel


def elevation(p):
    x, y, z = STATION
    lat = math.atan2(z, math.hypot(x, y))
    lon = math.atan2(y, x)
    d = [p[i] - STATION[i] for i in range(3)]
    up = (math.cos(lat) * math.cos(lon) * d[0] + math.cos(lat) * math.sin(lon) * d[1]
          + math.sin(lat) * d[2])
    return math.degrees(math.asin(up / math.sqrt(sum(v * v for v in d))))


def pseudorange(o, t):
    tau = 0.07
    for _ in range(10):
        (x, y, z), rel = sat_pos(o, t - tau)
        a = WE * tau
        xr, yr = math.cos(a) * x + math.sin(a) * y, -math.sin(a) * x + math.cos(a) * y
        rho = math.sqrt((xr - STATION[0]) ** 2 + (yr - STATION[1]) ** 2 + (z - STATION[2]) ** 2)
        tau = rho / C
    return rho - C * rel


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


def msg1005():
    b = Bits()
    b.put(12, 1005); b.put(12, 1); b.put(6, 0)
    b.put(1, 1); b.put(1, 0); b.put(1, 0); b.put(1, 0)
    b.put(38, rnd(STATION[0] * 10000)); b.put(1, 0); b.put(1, 0)
    b.put(38, rnd(STATION[1] * 10000)); b.put(2, 0)
    b.put(38, rnd(STATION[2] * 10000))
    return frame(b.data())


def msm4(sats, tow):
    b = Bits()
    b.put(12, 1074); b.put(12, 1); b.put(30, tow * 1000); b.put(1, 0)
    b.put(3, 0); b.put(7, 0); b.put(2, 0); b.put(2, 0); b.put(1, 0); b.put(3, 0)
    mask = 0
    for o in sats:
        mask |= 1 << (64 - o["prn"])
    b.put(64, mask)
    b.put(32, 1 << (32 - 2))  # signal 1C only
    for _ in sats:
        b.put(1, 1)
    ranges = [pseudorange(o, tow) for o in sats]
    rough = [int(r / RMS * 1024) for r in ranges]
    for u in rough:
        b.put(8, u >> 10)
    for u in rough:
        b.put(10, u & 1023)
    for r, u in zip(ranges, rough):
        b.put(15, rnd((r - u / 1024 * RMS) / RMS * 2 ** 24))
    for r, u in zip(ranges, rough):
        b.put(22, rnd((r - u / 1024 * RMS) / RMS * 2 ** 29))
    for _ in sats:
        b.put(4, 15)
    for _ in sats:
        b.put(1, 0)
    for _ in sats:
        b.put(6, 45)
    return frame(b.data())


def d19(v):
    return f"{v:19.12E}"


def nav_text(sats):
    lines = [
        "     3.04           N: GNSS NAV DATA    G: GPS              RINEX VERSION / TYPE",
        "spp_gen.py          tests               20240206 000000 UTC PGM / RUN BY / DATE ",
        "                                                            END OF HEADER",
    ]
    for o in sats:
        lines.append(f"G{o['prn']:02d} 2024 02 06 08 00 00" + d19(0) + d19(0) + d19(0))
        rows = [(1, 0, 0, o["m0"]), (0, ECC, 0, SQRTA), (TOE, 0, o["omega0"], 0),
                (INC, 0, o["w"], 0), (0, 1, WEEK, 0), (2, 0, 0, 1), (TOE - 30, 4)]
        for row in rows:
            lines.append("    " + "".join(d19(v) for v in row))
    return "\n".join(lines) + "\n"


def main(outdir):
    global STATION
    sats = [o for o in orbits() if elevation(sat_pos(o, TOW0)[0]) > 10.0][:10]
    assert len(sats) >= 6, len(sats)
    data = msg1005() + msm4(sats, TOW0) + msm4(sats, TOW0 + 1)
    with open(os.path.join(outdir, "spp.rtcm3"), "wb") as f:
        f.write(data)
    with open(os.path.join(outdir, "spp.nav"), "w") as f:
        f.write(nav_text(sats))
    STATION = STATION_B
    with open(os.path.join(outdir, "spp_b.rtcm3"), "wb") as f:
        f.write(msg1005() + msm4(sats, TOW0) + msm4(sats, TOW0 + 1))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
