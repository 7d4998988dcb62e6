#!/usr/bin/env python3
# Earth-centred coordinates of the geodesy test points, straight from the WGS-84 definition
# (a = 6378137 m, 1/f = 298.257223563, e^2 = f(2 - f)) in 40-digit arithmetic, so that the
# truth does not share the library's rounded constants. Prints the rows of kWgs84Points in
# tests/gnss/geodesy_test.cpp:  python3 tests/data/geodesy/wgs84_points.py
from mpmath import mp, mpf, sin, cos, sqrt, pi, nstr

mp.dps = 40
a = mpf(6378137)
f = 1 / mpf("298.257223563")
e2 = f * (2 - f)

POINTS = [  # name, latitude, longitude (degrees), height (m)
    ("equator, prime meridian", "0", "0", "0"),
    ("equator, 90 east", "0", "90", "0"),
    ("north pole", "90", "0", "0"),
    ("south pole", "-90", "0", "0"),
    ("GGA default", "30.422785899", "114.465883737", "14.874"),
    ("south west, high", "-33.8688", "-70.6483", "8848.25"),
    ("north east, below ellipsoid", "59.9139", "10.7522", "-42.5"),
    ("date line", "-12.5", "180", "0"),
]


def fmt(v):
    return nstr(v, 17, min_fixed=-1, max_fixed=20) if abs(v) > 1e-20 else "0"


print("semi-minor axis b =", nstr(a * (1 - f), 20))
for name, lat_s, lng_s, h_s in POINTS:
    lat = mpf(lat_s) * pi / 180
    lng = mpf(lng_s) * pi / 180
    h = mpf(h_s)
    n = a / sqrt(1 - e2 * sin(lat) ** 2)
    x = (n + h) * cos(lat) * cos(lng)
    y = (n + h) * cos(lat) * sin(lng)
    z = (n * (1 - e2) + h) * sin(lat)
    print(f'{{"{name}", {lat_s}, {lng_s}, {h_s}, {fmt(x)}, {fmt(y)}, {fmt(z)}}},')
