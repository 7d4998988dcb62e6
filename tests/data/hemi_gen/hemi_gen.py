#!/usr/bin/env python3
"""Writes Hemisphere "$BIN" test streams of message 16 from a known truth.

Usage: python3 hemi_gen.py OUTDIR   (writes OUTDIR/multi.bin and OUTDIR/multi.truth)
       python3 hemi_gen.py OUTDIR SCENARIO [EPOCHS]   (writes OUTDIR/SCENARIO.bin and .truth)

Scenarios beside the default "multi" (clean streams, every frame good):
  keys      epochs keyed by rounded time: one at time of week 0, pages at 100.04 s and 100.0 s
            that share an epoch (a short block-16 frame between them), 100.06 s that starts
            the next, and a last epoch whose end page never comes
  interval  EPOCHS (default 120) epochs at 1 Hz from a time of week on a whole minute
  tenth     EPOCHS (default 600) epochs at 10 Hz, times of week whose tenths are not exact in
            binary (epoch keys must still be whole tenths)
  hour      EPOCHS (default 3600) epochs at 1 Hz of about 90 channels over five systems; the
            truth lists only the epochs (pass "full" as a fourth argument for the signals)
  sample    the hour's constellation for 10 epochs, the shipped sample file
  weekchange  10 epochs at 1 Hz across the end of week WEEK, the sixth at time of week 0 of
            the next week, where GPS 17 and BeiDou 6 restart their lock on every signal

The truth is the table SATS below, moved along in time: every epoch gives each signal a
pseudorange, a carrier phase near the range in cycles, a Doppler, a carrier-to-noise ratio and a
lock time. The generator packs the bits itself (standard library only) and never uses the decoder
under test. Between the frames it puts other block ids, garbage, stray sync fragments, a frame
with a broken checksum, one with a broken trailer and cut-short frames; none of these may reach
the decoded epochs.

The truth file has one line per item:
  frames <message-16 frames> <other frames> <dropped frames>
  epoch <week> <tow ms> <signal count>
  sig <system> <satellite> <signal id> <pseudorange m> <phase cycles> <doppler Hz> <cn0 dB-Hz> <lock ms>
with the system and satellite as the epoch holds them (after the receiver's numbering is mapped)
and the values as the format carries them (rounded to its steps), so that a correct decoder
gives them back to within float rounding (lock times to the millisecond).
"""
import math
import random
import struct
import sys
from pathlib import Path

C = 299792458.0

# Channel-code system values.
GPS, GLO, GAL, BDS, QZS, BAD = 0, 1, 2, 3, 4, 5
# Epoch system numbers of the channel-code systems.
EPOCH_SYS = {GPS: 1, GLO: 2, GAL: 3, BDS: 6, QZS: 5}

GLO_K = [1, -4, 5, 6, 1, -4, 5, 6, -6, -7, 0, -1, -2,
         -7, 0, -1, 4, -3, 3, 2, 4, -3, 3, 2, -5, 7]

# (system, signal index) -> (MSM signal id, carrier Hz); GLONASS carriers depend on the slot.
SIGNALS = {
    (GPS, 0): (2, 1575.42e6), (GPS, 1): (10, 1227.60e6), (GPS, 2): (15, 1227.60e6),
    (GPS, 3): (23, 1176.45e6),
    (GAL, 0): (5, 1575.42e6), (GAL, 1): (24, 1176.45e6), (GAL, 2): (16, 1207.14e6),
    (GAL, 3): (8, 1278.75e6),
    (QZS, 0): (2, 1575.42e6), (QZS, 2): (17, 1227.60e6), (QZS, 3): (23, 1176.45e6),
    (QZS, 4): (30, 1575.42e6),
    (BDS, 0): (2, 1561.098e6), (BDS, 1): (14, 1207.14e6), (BDS, 2): (8, 1268.52e6),
    (BDS, 3): (31, 1575.42e6), (BDS, 4): (18, 1176.45e6), (BDS, 5): (21, 1207.14e6),
    (BDS, 7): (24, 1191.795e6),
}


def glonass_signal(index, pcode, slot):
    k = GLO_K[slot - 1]
    if index == 0:
        return (3 if pcode else 2), 1.602e9 + 562500 * k
    return (9 if pcode else 8), 1.246e9 + 437500 * k


# The truth table: system, satellite as the receiver reports it, signals as (index, P-code
# flag), range at t=0 (m), range rate (m/s), C/N0 of the first signal (dB-Hz), lock at t=0 (s).
SATS = [
    (GPS, 3, [(0, 0), (1, 0), (2, 0), (3, 0)], 21_345_678.125, -412.5, 47.0, 3.0),
    (GPS, 17, [(0, 0), (1, 0)], 23_456_789.5, 611.25, 42.5, 30.0),
    (GPS, 131, [(0, 0), (3, 0)], 38_123_456.25, 2.5, 40.0, 10.0),     # SBAS 31
    (GLO, 2, [(0, 1), (1, 1)], 19_876_543.0, -250.0, 45.0, 1.0),      # k = -4, P code
    (GLO, 9, [(0, 0), (1, 0)], 20_111_222.5, 150.0, 44.0, 20.0),      # k = -6, C/A
    (GLO, 105, [(0, 0)], 21_000_111.75, 80.0, 43.0, 5.0),             # slot 5 reported as 105
    (GAL, 11, [(0, 0), (1, 0), (2, 0), (3, 0)], 24_680_135.5, 320.0, 46.0, 2.0),
    (BDS, 6, [(0, 0), (1, 0), (2, 0)], 35_790_246.0, -12.0, 41.0, 12.0),
    (BDS, 30, [(3, 0), (4, 0), (5, 0), (7, 0)], 22_233_344.25, -700.0, 45.5, 8.0),
    (QZS, 193, [(0, 0), (2, 0), (3, 0), (4, 0)], 37_000_001.0, 55.0, 44.5, 4.0),  # J01
]
# Channels that must not reach the epochs: no signal id, no system, no wavelength, no place.
UNUSABLE = [
    (QZS, 194, 1, 0),   # QZSS index 1 has no signal id
    (BDS, 7, 6, 0),     # BeiDou index 6 has no signal id
    (BAD, 5, 0, 0),     # system value 5 is no system
    (GLO, 27, 0, 0),    # no GLONASS channel number for slot 27
    (GPS, 99, 0, 0),    # satellite 99 has no place in an epoch
]

WEEK = 2345
TOW0 = 302_400.0
EPOCHS = 12


def checksum(data):
    return sum(data) & 0xFFFF


def frame(block_id, data, bad_sum=False, bad_trailer=False):
    s = checksum(data) ^ (0x5A5A if bad_sum else 0)
    return (b"$BIN" + struct.pack("<HH", block_id, len(data)) + data + struct.pack("<H", s)
            + (b"\r\0" if bad_trailer else b"\r\n"))


def pack_channel(obs):
    """obs: dict with raw sat, system, index, pcode and the values; returns the three packet
    words, the channel word and the channel code."""
    psr_q = round(obs["psr"] * 256)
    whole, frac = psr_q >> 16, psr_q & 0xFFFF
    ch_word = (obs["raw_sat"] & 0xFF) | (whole << 13)
    code = (obs["sys"] & 0xF) | (obs["index"] << 4) | (obs["pcode"] << 13)

    k = 0.1164 if obs["sys"] == GPS and obs["index"] in (1, 2) else 0.1024
    count = round(10 ** (obs["cn0"] / 10) / (k * 1000)) if obs["cn0"] > 0 else 0
    tenths = round(obs["lock"] * 10)
    flag = 0
    if tenths > 255:
        flag, tenths = 1, tenths - 255
    w0 = (count & 0xFFF) | (flag << 15) | (tenths << 16)

    dop_q = round(abs(obs["doppler"]) * 512)
    ph_q = round((obs["phase"] % 8192) * 1024) % (8192 * 1024)
    w1 = (dop_q << 1) | ((1 if obs["doppler"] > 0 else 0) << 24) | ((ph_q >> 16) << 25)
    w2 = frac | ((ph_q & 0xFFFF) << 16)
    return (w0, w1, w2), ch_word, code


def message16(tow, week, page, pages, channels):
    data = bytearray(312)
    struct.pack_into("<dH", data, 0, tow, week)
    struct.pack_into("<III", data, 12, (pages << 16) | (page << 22), 0xDEADBEEF, 0x01020304)
    for i, obs in enumerate(channels):
        words, ch_word, code = pack_channel(obs)
        struct.pack_into("<III", data, 24 + 12 * i, *words)
        struct.pack_into("<I", data, 216 + 4 * i, ch_word)
        struct.pack_into("<H", data, 280 + 2 * i, code)
    return bytes(data)


def garbage(rng, n):
    out = bytes(rng.randrange(256) for _ in range(n))
    return out.replace(b"$", b"#")


def epoch_channels(t, rng):
    """The usable channels of epoch t with their truth, and the unusable ones."""
    chans = []
    for sys_code, raw, sigs, r0, rate, cn0, lock0 in SATS:
        for n, (index, pcode) in enumerate(sigs):
            if sys_code == GLO:
                slot = raw - 100 if raw > 100 else raw
                sig_id, freq = glonass_signal(index, pcode, slot)
            else:
                sig_id, freq = SIGNALS[(sys_code, index)]
            lam = C / freq
            psr = r0 + rate * t + 0.37 * n
            # Phase and range drift apart by an offset of a few hundred cycles per signal.
            phase = psr / lam + (-1) ** n * (150.25 + 97.5 * n) + 0.125 * t
            chans.append({
                "sys": sys_code, "raw_sat": raw, "index": index, "pcode": pcode,
                "sig_id": sig_id, "psr": psr, "phase": phase, "doppler": -rate / lam,
                "cn0": cn0 - 2.5 * n, "lock": min(lock0 + t, 51.0),
            })
    for sys_code, raw, index, pcode in UNUSABLE:
        chans.append({"sys": sys_code, "raw_sat": raw, "index": index, "pcode": pcode,
                      "sig_id": 0, "psr": 20_000_000.0 + raw, "phase": 1234.5,
                      "doppler": 100.0, "cn0": 40.0, "lock": 1.0})
    rng.shuffle(chans)
    return chans


def epoch_sat(obs):
    sys_code, raw = obs["sys"], obs["raw_sat"]
    if raw > 100:
        if sys_code == GPS:
            return 4, raw - 100
        if sys_code == QZS:
            return 5, (raw + 64) % 256
        return EPOCH_SYS[sys_code], raw - 100
    return EPOCH_SYS[sys_code], raw


def quantised_truth(obs):
    """The values as the format carries them (what a correct decoder must give back)."""
    k = 0.1164 if obs["sys"] == GPS and obs["index"] in (1, 2) else 0.1024
    count = round(10 ** (obs["cn0"] / 10) / (k * 1000))
    return (round(obs["psr"] * 256) / 256, round(obs["phase"] * 1024) / 1024,
            math.copysign(round(abs(obs["doppler"]) * 512) / 512, obs["doppler"]),
            10 * math.log10(k * count * 1000), obs["lock"] * 1000)


RANGE_TURN_S = 9000.0


def range_walk(t):
    """Seconds of range change at time t and its sense (+1 or -1): t itself up to
    RANGE_TURN_S, then a triangle wave between -RANGE_TURN_S and +RANGE_TURN_S."""
    if t <= RANGE_TURN_S:
        return t, 1
    phase = (t - RANGE_TURN_S) % (4 * RANGE_TURN_S)
    if phase < 2 * RANGE_TURN_S:
        return RANGE_TURN_S - phase, -1
    return phase - 3 * RANGE_TURN_S, 1


def signal_truth(sat, n, index, pcode, t):
    """One signal of a satellite of a truth table at time t, as epoch_channels makes it."""
    sys_code, raw, _sigs, r0, rate, cn0, lock0 = sat
    if sys_code == GLO:
        slot = raw - 100 if raw > 100 else raw
        sig_id, freq = glonass_signal(index, pcode, slot)
    else:
        sig_id, freq = SIGNALS[(sys_code, index)]
    lam = C / freq
    # The range runs at its rate for the first RANGE_TURN_S seconds, then turns back and forth
    # (a triangle wave), so that a day-long series stays inside the 19-bit range field while
    # shorter series are the same as ever.
    walk, sense = range_walk(t)
    psr = r0 + rate * walk + 0.37 * n
    phase = psr / lam + (-1) ** n * (150.25 + 97.5 * n) + 0.125 * t
    return {"sys": sys_code, "raw_sat": raw, "index": index, "pcode": pcode, "sig_id": sig_id,
            "psr": psr, "phase": phase, "doppler": -rate * sense / lam, "cn0": cn0 - 2.5 * n,
            "lock": min(lock0 + t, 51.0)}


def sat_channels(sats, t):
    return [signal_truth(sat, n, index, pcode, t)
            for sat in sats for n, (index, pcode) in enumerate(sat[2])]


def truth_lines(week, tow_ms, chans, with_sigs=True):
    lines = [f"epoch {week} {tow_ms} {len(chans)}"]
    if with_sigs:
        for c in sorted(chans, key=lambda c: (*epoch_sat(c), c["sig_id"])):
            sys_n, sat = epoch_sat(c)
            psr, ph, dop, cn0, lock_ms = quantised_truth(c)
            lines.append(f"sig {sys_n} {sat} {c['sig_id']} {psr!r} {ph!r} {dop!r} {cn0!r} "
                         f"{lock_ms!r}")
    return lines


def paged_frames(tow, week, chans):
    pages = [chans[i:i + 16] for i in range(0, len(chans), 16)] or [[]]
    return b"".join(frame(16, message16(tow, week, p, len(pages), chans_p))
                    for p, chans_p in enumerate(pages))


# About 90 channels an epoch: GPS, GLONASS, Galileo, BeiDou and QZSS.
def hour_sats():
    sats = []
    for i in range(12):
        sats.append((GPS, 1 + 2 * i, [(0, 0), (1, 0), (3, 0)], 20_100_000.5 + 250_000.25 * i,
                     -600.0 + 97.5 * i, 48.0 - 0.5 * i, 5.0 + i))
    for i in range(8):
        sats.append((GLO, 1 + 3 * i, [(0, 0), (1, 0)], 19_200_000.75 + 310_000.5 * i,
                     420.0 - 101.25 * i, 46.0 - 0.5 * i, 2.0 + i))
    for i in range(8):
        sats.append((GAL, 2 + 4 * i, [(0, 0), (1, 0), (3, 0)], 23_500_000.25 + 180_000.5 * i,
                     -300.0 + 71.5 * i, 47.0 - 0.5 * i, 3.0 + i))
    for i in range(6):
        sats.append((BDS, 6 + 5 * i, [(0, 0), (1, 0)], 36_000_000.5 - 1_500_000.25 * i,
                     -20.0 + 133.0 * i, 44.0 - 0.5 * i, 4.0 + i))
    sats.append((QZS, 193, [(0, 0), (3, 0)], 37_000_001.0, 55.0, 44.5, 4.0))
    return sats


def clean_series(sats, tow0, epochs, with_sigs, step=1.0):
    stream = bytearray()
    truth = []
    for e in range(epochs):
        t = e * step
        chans = sat_channels(sats, t)
        truth += truth_lines(WEEK, round((tow0 + t) * 1000), chans, with_sigs)
        stream += paged_frames(tow0 + t, WEEK, chans)
    return bytes(stream), truth


def keys_scenario():
    """Pages of one time joined under the rounded key; the truth is the epochs as written."""
    gps3, gps17, gal11, bds6 = SATS[0], SATS[1], SATS[6], SATS[7]
    stream = bytearray()
    truth = []
    # Time of week 0 of a known week is a real epoch.
    c0 = sat_channels([gps3], 0.0)
    stream += frame(16, message16(0.0, WEEK, 0, 1, c0))
    truth += truth_lines(WEEK, 0, c0)
    # 100.04 s and 100.0 s share the key of 100.0 s; page 0 and 1 of three, no end page.
    ca, cb = sat_channels([gps3], 100.0), sat_channels([gal11], 100.0)
    stream += frame(16, message16(100.04, WEEK, 0, 3, ca))
    # A whole, checked frame of block 16 too short to hold the message: it must not end the
    # epoch it falls into.
    stream += frame(16, message16(300.0, WEEK, 0, 1, [])[:100])
    stream += frame(16, message16(100.0, WEEK, 1, 3, cb))
    truth += truth_lines(WEEK, 100_000, ca + cb)
    # 100.06 s rounds to 100.1 s: a new epoch, which closes the one before.
    cc = sat_channels([gps17], 100.1)
    stream += frame(16, message16(100.06, WEEK, 0, 1, cc))
    truth += truth_lines(WEEK, 100_100, cc)
    # The first of two pages, the last page never comes before the end of the data.
    cd = sat_channels([bds6], 200.0)
    stream += frame(16, message16(200.0, WEEK, 0, 2, cd))
    truth += truth_lines(WEEK, 200_000, cd)
    return bytes(stream), truth


# Satellites whose lock restarts at the first epoch of the new week.
WEEK_RESTART = {(GPS, 17), (BDS, 6)}


def weekchange_scenario():
    sats = SATS[:2] + SATS[6:]
    stream = bytearray()
    truth = []
    for e in range(10):
        t = float(e)
        week, tow = WEEK, 604_795.0 + t
        if tow >= 604_800.0:
            week, tow = week + 1, tow - 604_800.0
        chans = sat_channels(sats, t)
        if e >= 5:
            for c in chans:
                if (c["sys"], c["raw_sat"]) in WEEK_RESTART:
                    c["lock"] = 0.5 + (e - 5)
        truth += truth_lines(week, round(tow * 1000), chans)
        stream += paged_frames(tow, week, chans)
    return bytes(stream), truth


def write_scenario(outdir, name, epochs=None, full=False):
    if name == "keys":
        data, truth = keys_scenario()
    elif name == "interval":
        data, truth = clean_series(SATS[:2] + SATS[3:5] + SATS[6:], 302_400.0, epochs or 120,
                                   True)
    elif name == "tenth":
        # From 536800 s one time of week in five, such as 536800.3 s, is held in binary just
        # below its tenth, so that a key made through seconds would fall 1 ms short.
        data, truth = clean_series(SATS[:2] + SATS[6:7], 536_800.0, epochs or 600, True, 0.1)
    elif name == "hour":
        data, truth = clean_series(hour_sats(), TOW0, epochs or 3600, full)
    elif name == "weekchange":
        data, truth = weekchange_scenario()
    elif name == "sample":
        data, truth = clean_series(hour_sats(), TOW0, epochs or 10, True)
    else:
        raise SystemExit(f"unknown scenario {name}")
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    (outdir / f"{name}.bin").write_bytes(data)
    (outdir / f"{name}.truth").write_text("\n".join(truth) + "\n")


def generate(outdir):
    rng = random.Random(16)
    stream = bytearray()
    truth = []
    n16 = nother = dropped = 0
    decoy = {"sys": GAL, "raw_sat": 30, "index": 0, "pcode": 0, "sig_id": 5,
             "psr": 25_000_000.0, "phase": 131_000_000.0, "doppler": 10.0, "cn0": 40.0,
             "lock": 1.0}
    stream += garbage(rng, 37)
    for e in range(EPOCHS):
        t = float(e)
        tow = TOW0 + t
        chans = epoch_channels(t, rng)
        pages = [chans[i:i + 16] for i in range(0, len(chans), 16)]
        usable = [c for c in chans if c["sig_id"] and epoch_sat(c)[1] <= 64
                  and not (c["sys"] == GLO and epoch_sat(c)[1] > 26)]
        truth.append(f"epoch {WEEK} {round(tow * 1000)} {len(usable)}")
        for c in sorted(usable, key=lambda c: (*epoch_sat(c), c["sig_id"])):
            sys_n, sat = epoch_sat(c)
            psr, ph, dop, cn0, lock_ms = quantised_truth(c)
            truth.append(f"sig {sys_n} {sat} {c['sig_id']} {psr!r} {ph!r} {dop!r} {cn0!r} "
                         f"{lock_ms!r}")
        for p, chans_p in enumerate(pages):
            good = frame(16, message16(tow, WEEK, p, len(pages), chans_p))
            kind = (e * 7 + p) % 6
            if kind == 1:   # a damaged copy carrying a decoy satellite comes first
                stream += frame(16, message16(tow, WEEK, p, len(pages), [decoy]), bad_sum=True)
                dropped += 1
            elif kind == 2:
                stream += frame(16, message16(tow, WEEK, p, len(pages), [decoy]),
                                bad_trailer=True)
                dropped += 1
            elif kind == 3:  # a frame cut short right before a good one
                stream += frame(16, message16(tow, WEEK, p, len(pages), [decoy]))[:150]
                dropped += 1
            elif kind == 4:
                stream += b"$" + b"$B" + b"$BI"
            stream += good
            n16 += 1
            if kind == 5:
                stream += frame(1, garbage(rng, 52))
                stream += frame(99, b"")
                nother += 2
            stream += garbage(rng, rng.randrange(0, 9))
    # A frame cut short by the end of the recording: only the end of data can drop it.
    stream += frame(16, message16(TOW0 + EPOCHS, WEEK, 0, 1, [decoy]))[:200]
    dropped += 1
    truth.insert(0, f"frames {n16} {nother} {dropped}")
    outdir = Path(outdir)
    (outdir / "multi.bin").write_bytes(bytes(stream))
    (outdir / "multi.truth").write_text("\n".join(truth) + "\n")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] != "multi":
        write_scenario(sys.argv[1], sys.argv[2],
                       int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else None,
                       "full" in sys.argv[3:])
    else:
        generate(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent)
