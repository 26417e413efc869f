#!/usr/bin/env python3
"""Reference values for the sampler tests, written once into
tests/fixtures/samplers/ref_samplers.json.

* The MT19937 "cpu" generator: torch.randn streams on the CPU generator for
  several seeds and call sequences, stored as float bit patterns. Run with
  ATEN_CPU_CAPABILITY=default so that PyTorch takes its scalar normal path
  (the vectorised path uses its own log/sin/cos approximations).
* The sampling loops: float64 transcriptions of every method on a small
  latent with a scripted (analytic Gaussian) denoiser and injected noise; the
  methods that the k-diffusion package also implements are checked against it
  here before the values are written.

Usage: ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_samplers.py
"""
import json
import math
import os
import struct
import sys
import types

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "samplers", "ref_samplers.json")


def f32_bits(v):
    return struct.unpack("<I", struct.pack("<f", float(v)))[0]


# ------------------------------------------------------------------ MT19937 streams
def mt_streams():
    out = []
    cases = [
        (0, [1, 1, 16, 1]),
        (42, [3, 15, 16, 17, 33]),
        (1234567, [100, 7]),
        (2**32 + 5, [64]),
        (123456789012, [20, 2]),
    ]
    for seed, calls in cases:
        g = torch.Generator(device="cpu")
        g.manual_seed(seed)
        values = []
        for n in calls:
            t = torch.randn(n, generator=g, dtype=torch.float32)
            values.append([f32_bits(v) for v in t.tolist()])
        out.append({"seed": seed, "calls": calls, "bits": values})
    return out


# ------------------------------------------------------------------ Philox normals
def philox4x32_10(ctr, key):
    c0, c1, c2, c3 = ctr
    k0, k1 = key
    M = 0xFFFFFFFF
    for rnd in range(10):
        p = c0 * 0xD2511F53
        q = c2 * 0xCD9E8D57
        c0, c1, c2, c3 = ((q >> 32) ^ c1 ^ k0) & M, q & M, ((p >> 32) ^ c3 ^ k1) & M, p & M
        if rnd < 9:
            k0 = (k0 + 0x9E3779B9) & M
            k1 = (k1 + 0xBB67AE85) & M
    return c0, c1, c2, c3


def philox_randn(seed, offset, n):
    f = np.float32
    us = f(2.0**-32)
    vs = np.frombuffer(struct.pack("<I", 0x30C90FDB), dtype=np.float32)[0]
    out = []
    for i in range(n):
        c = philox4x32_10((offset & 0xFFFFFFFF, 0, i, 0), (seed & 0xFFFFFFFF, seed >> 32))
        u = f(f(c[0]) * us) + f(us * f(0.5))
        v = f(f(c[1]) * vs) + f(vs * f(0.5))
        s = f(math.sqrt(-2.0 * math.log(float(u))))
        out.append(f32_bits(f(float(s) * math.sin(float(v)))))
    return out


def philox_streams():
    out = []
    for seed, calls in [(0, [5, 3]), (42, [16]), (0x123456789ABCDEF, [7, 0, 4]), (2**32 + 1, [9])]:
        values = []
        for off, n in enumerate(calls):
            values.append(philox_randn(seed, off, n))
        out.append({"seed": seed, "calls": calls, "bits": values})
    return out


# ------------------------------------------------------------------ scripted model
MU = np.array([0.3, -0.7, 1.1, 0.05, -1.6, 0.9], dtype=np.float64)
MU_U = np.array([0.1, -0.2, 0.4, 0.6, -0.3, 0.2], dtype=np.float64)
S_DATA = 0.8
SHAPE = [3, 2]


def den_ve(x, sigma, mu=MU):
    k = S_DATA**2 / (S_DATA**2 + sigma * sigma)
    return mu + k * (x - mu)


def den_flow(x, sigma, mu=MU):
    a = 1.0 - sigma
    k = a * S_DATA**2 / (a * a * S_DATA**2 + sigma * sigma)
    return mu + k * (x - a * mu)


class Noise:
    def __init__(self, pool):
        self.pool = pool
        self.pos = 0

    def draw(self, n):
        out = np.empty(n)
        for i in range(n):
            out[i] = self.pool[self.pos % len(self.pool)]
            self.pos += 1
        return out


# ------------------------------------------------------------------ ancestral splits
def split_ancestral(sigma, nxt, eta):
    if not eta > 0:
        return 1.0, 0.0, nxt
    nsq, ssq, up = nxt * nxt, sigma * sigma, 0.0
    if ssq > 0:
        r = ((ssq - nsq) * nsq) / ssq
        up = min(math.sqrt(max(r, 0.0)) * eta, nxt)
        nsq = nsq - up * up
    return 1.0, up, (math.sqrt(nsq) if nsq > 0 else 0.0)


def split_flow(sigma, nxt, eta):
    if not eta > 0 or not sigma > 0 or not nxt > 0:
        return 1.0, 0.0, nxt
    e = 1.0 if eta > 1 else eta
    down = min(nxt * ((nxt / sigma - 1) * e + 1), nxt)
    if down > 0:
        if 1 - down <= 0:
            return 1.0, 0.0, nxt
        alpha = (1 - nxt) / (1 - down)
        g = (down / nxt) * alpha
    else:
        down, alpha, g = 0.0, 1 - nxt, 0.0
    up = math.sqrt(1 - g * g) * nxt if -1 < g < 1 else 0.0
    return alpha, up, down


# ------------------------------------------------------------------ samplers (float64)
def s_euler(D, x, sig, **kw):
    for i in range(len(sig) - 1):
        d = (x - D(x, sig[i])) / sig[i]
        x = x + d * (sig[i + 1] - sig[i])
    return x


def s_euler_cfg_pp(D, x, sig, Du=None, **kw):
    for i in range(len(sig) - 1):
        den, unc = D(x, sig[i]), Du(x, sig[i])
        d = (x - unc) / sig[i]
        x = den + d * sig[i + 1]
    return x


def s_euler_a(D, x, sig, noise, is_flow, eta, **kw):
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        den = D(x, s)
        if n == 0:
            x = den.copy()
            continue
        a, up, down = (1.0, 0.0, n) if eta == 0 else (split_flow if is_flow else split_ancestral)(s, n, eta)
        r = down / s
        x = x * r + den * (1 - r)
        if eta != 0 and up > 0:
            if is_flow:
                x = x * a
            x = x + noise.draw(x.size) * up
    return x


def s_euler_a_cfg_pp(D, x, sig, noise, eta, Du=None, **kw):
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        den, unc = D(x, s), Du(x, s)
        d = (x - unc) / s
        _, up, down = split_ancestral(s, n, eta)
        x = den + d * down
        if n > 0:
            x = x + noise.draw(x.size) * up
    return x


def s_euler_ge(D, x, sig, noise, is_flow, eta, gamma=2.0, **kw):
    dprev = None
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        den = D(x, s)
        if n == 0:
            x = den.copy()
            continue
        a, up, down = (split_flow if is_flow else split_ancestral)(s, n, eta)
        d = (x - den) / s
        dt = down - s
        if dprev is not None:
            x = x + (gamma * d + (1 - gamma) * dprev) * dt
        else:
            x = x + d * dt
        dprev = d
        if up > 0:
            if is_flow:
                x = x * a
            x = x + noise.draw(x.size) * up
    return x


def s_heun(D, x, sig, **kw):
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        d = (x - D(x, s)) / s
        dt = n - s
        if n == 0:
            x = x + d * dt
            continue
        x2 = x + d * dt
        d2 = (x2 - D(x2, n)) / n
        x = x + (d + d2) * 0.5 * dt
    return x


def s_dpm2(D, x, sig, **kw):
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        d = (x - D(x, s)) / s
        if n == 0:
            x = x + d * (n - s)
            continue
        sm = math.exp((math.log(n) + math.log(s)) * 0.5)
        x2 = x + d * (sm - s)
        d2 = (x2 - D(x2, sm)) / sm
        x = x + d2 * (n - s)
    return x


def s_dpmpp_2s_a(D, x, sig, noise, eta, **kw):
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        den = D(x, s)
        _, up, down = split_ancestral(s, n, eta)
        if down == 0:
            x = den.copy()
        else:
            ls, ld = math.log(s), math.log(down)
            h = ls - ld
            ss = math.exp(ls - 0.5 * h)
            x2 = x * (ss / s) - den * math.expm1(-0.5 * h)
            den2 = D(x2, ss)
            x = x * (down / s) - den2 * math.expm1(-h)
        if n > 0:
            x = x + noise.draw(x.size) * up
    return x


def s_dpmpp_2s_a_flow(D, x, sig, noise, eta, **kw):
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        near_one = (1 - s) < 1e-6
        den = D(x, s)
        if n == 0:
            x = den.copy()
            continue
        a, up, down = split_flow(s, n, eta)
        if not near_one:
            sm = 1 / (math.sqrt(((1 - s) / s) * ((1 - down) / down)) + 1)
            r = sm / s
            x2 = x * r + den * (1 - r)
            Dd = D(x2, sm)
        else:
            Dd = den
        q = down / s
        x = x * q + Dd * (1 - q)
        if n > 0 and eta > 0:
            x = x * a + noise.draw(x.size) * up
    return x


def s_dpmpp_2m(D, x, sig, v2=False, **kw):
    old = None
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        den = D(x, s)
        h = math.log(s) - (math.log(n) if n > 0 else -math.inf)
        a = n / s
        if i == 0 or n == 0:
            x = a * x - math.expm1(-h) * den
        else:
            hl = math.log(sig[i - 1]) - math.log(s)
            if not v2:
                b, r = math.expm1(-h), hl / h
            else:
                hmax, hmin = max(h, hl), min(h, hl)
                r, b = hmax / hmin, math.expm1(-(hmin + hmax) * 0.5)
            c = 1 / (r + r)
            x = a * x - b * ((1 + c) * den - c * old)
        old = den
    return x


def s_dpmpp_2m_sde(D, x, sig, noise, eta, **kw):
    old, hlast, prev = None, 0.0, False
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        den = D(x, s)
        if n == 0:
            x = den.copy()
        else:
            h = math.log(s) - math.log(n)
            eh = eta * h
            m = math.expm1(-h - eh)
            x = x * ((n / s) * math.exp(-eh)) + den * (-m)
            if prev:
                x = x + (den - old) * ((-m * 0.5) / (hlast / h))
            hlast = h
            if eta > 0:
                x = x + noise.draw(x.size) * (n * math.sqrt(-math.expm1(-2 * eh)))
        old = den
        prev = True
    return x


def s_ipndm(D, x, sig, variable=False, **kw):
    hist = []
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        d = (x - D(x, s)) / s
        dt = n - s
        order = min(i + 1, 4)
        if order == 1:
            U = d
        elif order == 2:
            if variable:
                r = dt / (s - sig[i - 1])
                U = ((r + 2) * d - r * hist[-1]) * 0.5
            else:
                U = (3 * d - hist[-1]) * 0.5
        elif order == 3:
            U = (23 * d - 16 * hist[-1] + 5 * hist[-2]) / 12
        else:
            U = (55 * d - 59 * hist[-1] + 37 * hist[-2] - 9 * hist[-3]) / 24
        x = x + U * dt
        hist.append(d)
        hist = hist[-3:]
    return x


def s_lcm(D, x, sig, noise, is_flow, clip=0.0, start=1.0, end=1.0, **kw):
    nsteps = len(sig) - 1
    for i in range(nsteps):
        s, n = sig[i], sig[i + 1]
        x = D(x, s)
        if n > 0:
            if is_flow:
                x = x * (1 - n)
            z = noise.draw(x.size)
            if clip > 0:
                c = z.std() * clip
                z = np.clip(z, -c, c)
            t = 0.0 if nsteps == 1 else i / (nsteps - 1)
            x = x + z * (((end - start) * t + start) * n)
    return x


def tcd_table():
    ac, tab, prod = [], [], 1.0
    for j in range(1000):
        v = float(np.float32(np.float32(j) / np.float32(999)) * np.float32(0.08038975) + np.float32(0.029154759))
        v = float(np.float32(v))
        prod = (1 - v * v) * prod
        ac.append(prod)
        tab.append(math.sqrt((1 - prod) / prod))
    return ac, tab


def s_tcd(D, x, sig, noise, eta, **kw):
    ac, tab = tcd_table()
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        j = next((k for k in range(1000) if tab[k] >= n), 1000)
        if j == 0:
            tp = 0
        elif j == 1000:
            tp = 999
        else:
            tp = j if abs(tab[j] - n) < abs(tab[j - 1] - n) else j - 1
        den = D(x, s)
        eps = (x - den) / s
        keep = np.float32(np.float32(1) - np.float32(eta))
        ts = min(999, max(0, int(math.floor(np.float32(keep * np.float32(tp))))))
        a_s, a_p = ac[ts], 1 / (n * n + 1)
        x = den * math.sqrt(a_s / a_p) + eps * math.sqrt((1 - a_s) / a_p)
        if eta > 0 and n > 0:
            z = noise.draw(x.size) * math.sqrt(max(1 / a_p - 1 / a_s, 0.0))
            x = x * math.sqrt(a_p / a_s) + z
    return x


def phis(h):
    if abs(h) < 1e-6:
        return 1 + (-h) * 0.5 + h * h / 6, (-h) / 6 + 0.5 + h * h / 24
    p1 = -math.expm1(-h) / h
    return p1, -(p1 - 1) / h


def fin(v):
    return v if math.isfinite(v) else 0.0


def s_res_multistep(D, x, sig, noise, is_flow, eta, **kw):
    old, osd, prev = None, 0.0, False
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        den = D(x, s)
        a, up, down = (split_flow if is_flow else split_ancestral)(s, n, eta)
        if down != 0 and prev:
            h = math.log(s) - math.log(down)
            c2 = (math.log(osd) - math.log(sig[i - 1])) / h
            p1, p2 = phis(h)
            b2 = fin(p2 / c2)
            b1 = fin(p1 - b2)
            x = math.exp(-h) * x + (b1 * den + b2 * old) * h
        else:
            x = x + ((x - den) / s) * (down - s)
        if n > 0 and up > 0:
            if is_flow:
                x = x * a
            x = x + noise.draw(x.size) * up
        old, osd, prev = den, down, True
    return x


def s_res_2s(D, x, sig, noise, is_flow, eta, **kw):
    for i in range(len(sig) - 1):
        s, n = sig[i], sig[i + 1]
        d1 = D(x, s)
        a, up, down = (split_flow if is_flow else split_ancestral)(s, n, eta)
        if down == 0 or s == 0:
            x = d1.copy()
        else:
            x0 = x.copy()
            h = math.log(s) - math.log(down)
            z = -0.5 * h
            q = 0.5 * z + 1 + z * z / 6 if abs(z) < 1e-6 else math.expm1(z) / z
            p1, p2 = phis(h)
            sm = math.exp(math.log(s) - h / 2)
            e1 = d1 - x0
            x2 = x0 + e1 * ((0.5 * q) * h)
            e2 = D(x2, sm) - x0
            b2 = p2 + p2
            b1 = p1 - b2
            x = x0 + (e1 * b1 + e2 * b2) * h
        if n > 0 and up > 0:
            if is_flow:
                x = x * a
            x = x + noise.draw(x.size) * up
    return x


def s_er_sde(D, x, sig, noise, is_flow, eta, **kw):
    sig = list(sig)
    cl = lambda v: min(max(v, 1e-6), 0.9999)
    ns = lambda l: (math.exp(max(l, 0.0) ** 0.3) + 10) * max(l, 0.0)
    if is_flow:
        for k in range(len(sig) - 1):
            if sig[k] > 1:
                sig[k] = 0.9999
        lam = [cl(v) / (1 - cl(v)) for v in sig]
    else:
        lam = [max(v, 1e-6) for v in sig]
    old, odd = None, None
    for i in range(1, len(sig)):
        den = D(x, sig[i - 1])
        if sig[i] == 0:
            x = den.copy()
        else:
            ls, lt = lam[i - 1], lam[i]
            if is_flow:
                at = 1 - cl(sig[i])
                as_ = 1 - cl(sig[i - 1])
                ra = at / as_ if as_ > 0 else 0.0
            else:
                at, ra = 1.0, 1.0
            r = ns(lt) / ns(ls) if ns(ls) > 0 else 0.0
            x = x * (ra * r) + den * ((1 - r) * at)
            if i >= 2:
                dt = lt - ls
                delta = -dt / 200
                S = U = 0.0
                for j in range(200):
                    p = j * delta + lt
                    v = ns(p)
                    if v > 0:
                        S += 1 / v
                        U += (p - ls) / v
                if abs(ls - lam[i - 2]) > 1e-12:
                    Dd = (den - old) / (ls - lam[i - 2])
                    x = x + Dd * ((ns(lt) * (S * delta) + dt) * at)
                    if odd is not None and i >= 3 and abs((ls - lam[i - 3]) * 0.5) > 1e-12:
                        Du = (Dd - odd) / ((ls - lam[i - 3]) * 0.5)
                        x = x + Du * ((dt * (0.5 * dt) + delta * U * ns(lt)) * at)
                    odd = Dd
            if eta > 0:
                v = lt * lt - ls * ls * r * r
                if v > 0:
                    x = x + noise.draw(x.size) * (math.sqrt(v) * at)
        old = den
    return x


def s_lms(D, x, sig, divisions=1000, **kw):
    t = list(sig)
    hist = []
    for i in range(len(t) - 1):
        den = D(x, t[i])
        m = min(i + 1, 4)
        Z = t[i + 1] - t[i]
        N = divisions
        h = Z / N
        cs = []
        for j in range(m):
            tau = np.arange(N) * h + (t[i] + 0.5 * h)
            prod = np.ones(N)
            for l in range(m):
                if l != j:
                    prod = prod * (tau - t[i - l]) / (t[i - j] - t[i - l])
            cs.append(h * prod.sum())
        d = (x - den) / t[i]
        for j in range(m - 1, 0, -1):
            x = x + cs[j] * hist[-j]
        x = x + cs[0] * d
        hist.append(d)
        hist = hist[-3:]
    return x


# ------------------------------------------------------------------ cross-check with k-diffusion
def load_kdiff():
    pkg = types.ModuleType("k_diffusion")
    import importlib.util

    spec = importlib.util.find_spec("torch")
    base = os.path.join(os.path.dirname(os.path.dirname(spec.origin)), "k_diffusion")
    pkg.__path__ = [base]
    sys.modules["k_diffusion"] = pkg
    import k_diffusion.sampling as S

    return S


def kdiff_checks(x0, sig, pool):
    S = load_kdiff()
    model = lambda x, s: torch.from_numpy(den_ve(x.numpy()[0], float(s[0]))[None])
    X0 = torch.from_numpy(x0.copy())[None]
    sg = torch.tensor(sig, dtype=torch.float64)

    def ns_factory():
        nz = Noise(pool)
        return lambda a, b: torch.from_numpy(nz.draw(x0.size))[None]

    res = {}
    res["euler"] = (S.sample_euler(model, X0.clone(), sg, disable=True), s_euler(den_ve, x0, sig))
    res["euler_a"] = (
        S.sample_euler_ancestral(model, X0.clone(), sg, eta=1.0, disable=True, noise_sampler=ns_factory()),
        s_euler_a(den_ve, x0, sig, Noise(pool), False, 1.0),
    )
    res["heun"] = (S.sample_heun(model, X0.clone(), sg, disable=True), s_heun(den_ve, x0, sig))
    res["dpm2"] = (S.sample_dpm_2(model, X0.clone(), sg, disable=True), s_dpm2(den_ve, x0, sig))
    res["dpmpp_2s_a"] = (
        S.sample_dpmpp_2s_ancestral(model, X0.clone(), sg, eta=1.0, disable=True, noise_sampler=ns_factory()),
        s_dpmpp_2s_a(den_ve, x0, sig, Noise(pool), 1.0),
    )
    res["dpmpp_2m"] = (S.sample_dpmpp_2m(model, X0.clone(), sg, disable=True), s_dpmpp_2m(den_ve, x0, sig))
    res["dpmpp_2m_sde"] = (
        S.sample_dpmpp_2m_sde(model, X0.clone(), sg, eta=1.0, disable=True, noise_sampler=ns_factory()),
        s_dpmpp_2m_sde(den_ve, x0, sig, Noise(pool), 1.0),
    )
    res["lms"] = (S.sample_lms(model, X0.clone(), sg, disable=True), s_lms(den_ve, x0, sig))
    worst = 0.0
    for k, (a, b) in res.items():
        diff = float(np.max(np.abs(a.numpy()[0] - b)))
        worst = max(worst, diff)
        tol = 1e-6 if k == "lms" else 1e-11
        print(f"k-diffusion {k:14s} max |diff| = {diff:.3e}")
        assert diff < tol, k
    return worst


# ------------------------------------------------------------------ fixture
def main():
    rs = np.random.RandomState(1234)
    pool = [float(np.float32(v)) for v in rs.randn(257)]
    x0_ve = np.array([float(np.float32(v)) for v in rs.randn(6) * 10.0])
    x0_fl = np.array([float(np.float32(v)) for v in rs.randn(6)])
    sig_ve = [float(np.float32(v)) for v in [14.614641, 7.0, 3.2, 1.4, 0.6, 0.25, 0.029167, 0.0]]
    sig_fl = [float(np.float32(v)) for v in [1.0, 0.9, 0.75, 0.55, 0.35, 0.15, 0.0]]
    sig_fl_up = [float(np.float32(v)) for v in [0.95, 0.8, 0.6, 0.4, 0.2, 0.0]]

    worst = kdiff_checks(x0_ve, sig_ve, pool)
    print("k-diffusion agreement, worst:", worst)

    Du_ve = lambda x, s: den_ve(x, s, MU_U)
    table = [
        ("euler", s_euler, {}, False),
        ("euler_cfg_pp", s_euler_cfg_pp, {"Du": Du_ve}, False),
        ("euler_a", s_euler_a, {"eta": 1.0}, False),
        ("euler_a_eta0", s_euler_a, {"eta": 0.0}, False),
        ("euler_a_flow", s_euler_a, {"eta": 0.7}, True),
        ("euler_a_cfg_pp", s_euler_a_cfg_pp, {"eta": 1.0, "Du": Du_ve}, False),
        ("euler_ge", s_euler_ge, {"eta": 0.0}, False),
        ("euler_ge_gamma", s_euler_ge, {"eta": 0.5, "gamma": 1.5}, False),
        ("euler_ge_flow", s_euler_ge, {"eta": 0.5}, True),
        ("heun", s_heun, {}, False),
        ("dpm2", s_dpm2, {}, False),
        ("dpmpp_2s_a", s_dpmpp_2s_a, {"eta": 1.0}, False),
        ("dpmpp_2s_a_flow", s_dpmpp_2s_a_flow, {"eta": 0.8}, True),
        ("dpmpp_2m", s_dpmpp_2m, {}, False),
        ("dpmpp_2m_v2", s_dpmpp_2m, {"v2": True}, False),
        ("dpmpp_2m_sde", s_dpmpp_2m_sde, {"eta": 1.0}, False),
        ("dpmpp_2m_sde_eta0", s_dpmpp_2m_sde, {"eta": 0.0}, False),
        ("ipndm", s_ipndm, {}, False),
        ("ipndm_v", s_ipndm, {"variable": True}, False),
        ("lcm", s_lcm, {"clip": 0.0}, False),
        ("lcm_flow_scaled", s_lcm, {"start": 1.0, "end": 0.0}, True),
        ("tcd", s_tcd, {"eta": 0.0}, False),
        ("tcd_gamma", s_tcd, {"eta": 0.3}, False),
        ("res_multistep", s_res_multistep, {"eta": 0.0}, False),
        ("res_multistep_eta", s_res_multistep, {"eta": 1.0}, False),
        ("res_multistep_flow", s_res_multistep, {"eta": 0.5}, True),
        ("res_2s", s_res_2s, {"eta": 0.0}, False),
        ("res_2s_eta", s_res_2s, {"eta": 1.0}, False),
        ("er_sde", s_er_sde, {"eta": 0.0}, False),
        ("er_sde_eta", s_er_sde, {"eta": 1.0}, False),
        ("er_sde_flow", s_er_sde, {"eta": 1.0}, True),
        ("lms", s_lms, {}, False),
        ("lms_div10", s_lms, {"divisions": 10}, False),
    ]
    cases = []
    for name, fn, kw, is_flow in table:
        kw = dict(kw)
        D = den_flow if is_flow else den_ve
        if "Du" in kw and is_flow:
            kw["Du"] = lambda x, s: den_flow(x, s, MU_U)
        sig = sig_fl if is_flow else sig_ve
        if name in ("euler_a_flow", "dpmpp_2s_a_flow", "res_multistep_flow"):
            sig = sig_fl_up
        x0 = x0_fl if is_flow else x0_ve
        noise = Noise(pool)
        out = fn(D, x0.copy(), sig, noise=noise, is_flow=is_flow, **kw)
        cases.append(
            {
                "name": name,
                "is_flow": is_flow,
                "eta": kw.get("eta", 0.0),
                "sigmas": sig,
                "x0": x0.tolist(),
                "noise_used": noise.pos,
                "result": out.tolist(),
            }
        )

    doc = {
        "mt19937": mt_streams(),
        "philox": philox_streams(),
        "samplers": {
            "shape": SHAPE,
            "mu": MU.tolist(),
            "mu_uncond": MU_U.tolist(),
            "s_data": S_DATA,
            "noise_pool": pool,
            "cases": cases,
        },
    }
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(doc, f, indent=1)
    print("wrote", OUT, os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
