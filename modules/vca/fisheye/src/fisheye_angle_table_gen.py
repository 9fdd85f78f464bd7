#!/usr/bin/env python3
"""Generates the angle table of fisheye_geometry.cpp (prints the 164 rows as C++).

The table approximates phi(u) = atan(sqrt(u)) / sqrt(u) by 164 chords over breakpoints
u0 = 0 < u1 < ... < u164. Each chord meets phi at both of its ends. The breakpoints u1..u4,
u82, u163, u164 are fixed, and so are u81 and u162, the other ends of the chords that rows
82 and 163 hold. The breakpoints in between are placed so that the largest viewing-angle
error sqrt(u) * |chord(u) - phi(u)| is the same in every segment of a run (a bisection on
that error over a greedy placement that must use exactly the run's segment count); the
largest error of the whole table stays below 0.001 rad (about 0.00098).
"""
from math import atan, sqrt


def phi(u):
    if u == 0:
        return 1.0
    s = sqrt(u)
    return atan(s) / s


def chord(a, b):
    m = (phi(b) - phi(a)) / (b - a)
    return phi(a) - m * a, m


def err(a, b):
    """Largest viewing-angle error of the chord over [a, b] (unimodal: ternary search)."""
    c, m = chord(a, b)
    f = lambda u: sqrt(u) * abs(c + m * u - phi(u))
    lo, hi = a, b
    for _ in range(60):
        m1 = lo + (hi - lo) / 3
        m2 = hi - (hi - lo) / 3
        if f(m1) < f(m2):
            lo = m1
        else:
            hi = m2
    return f((lo + hi) / 2)


def other_end(c, m, ub):
    """The breakpoint below ub where the line c + m*u meets phi again."""
    g = lambda u: c + m * u - phi(u)
    s = g(ub * 0.99)
    lo, hi = ub * 0.99, ub * (1 - 1e-9)
    while g(lo) * s > 0:
        lo *= 0.97
    for _ in range(200):
        mid = (lo + hi) / 2
        if g(mid) * s > 0:
            hi = mid
        else:
            lo = mid
    return (lo + hi) / 2


def fill(a, b, n):
    """n segments from a to b with an equal largest error."""
    def greedy(e):
        pts, x = [a], a
        while True:
            if err(x, b) <= e:
                pts.append(b)
                return pts
            lo, hi = x, b
            for _ in range(60):
                mid = (lo + hi) / 2
                if err(x, mid) <= e:
                    lo = mid
                else:
                    hi = mid
            pts.append(lo)
            x = lo
            if len(pts) > n + 2:
                return pts

    lo, hi = 1e-6, 0.001
    for _ in range(50):
        e = (lo + hi) / 2
        if len(greedy(e)) - 1 > n:
            lo = e
        else:
            hi = e
    return greedy(hi)


def main():
    u81 = other_end(0.04341121, -5.024574e-6, 2975.886)
    u162 = other_end(0.001594982, -2.435322e-10, 2272153.25)
    us = [0.0, 0.2017125, 0.4353125, 0.6857125, 0.9585125]
    us += fill(0.9585125, u81, 77)[1:]
    us += [2975.886]
    us += fill(2975.886, u162, 80)[1:]
    us += [2272153.25, 2465400.75]
    assert len(us) == 165
    for j in range(1, 165):
        c, m = chord(us[j - 1], us[j])
        print("    {%sf, %sf, %sf}," % tuple(fmt(v) for v in (us[j], c, m)))


def fmt(v):
    s = "%.9g" % v
    if "." not in s and "e" not in s:
        s += ".0"
    return s


if __name__ == "__main__":
    main()
