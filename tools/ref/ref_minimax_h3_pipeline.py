#!/usr/bin/env python3
"""Reference of whole MiniMax H3 video-and-sound runs on the tiny sets of
tests/minimax_h3/test_minimax_h3_context.cpp, on the engine's noise and
sigmas: the final video and audio latents, the decoded frames and the
waveform of four Euler steps, text only, from a start image, and from a
reference image plus a reference sound clip.

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * transformer: diffusers MiniMaxH3Transformer3DModel as tools/ref/ref_minimax_h3.py
    builds it (text width 64, two blocks, one refiner block), with the packed
    layout of the modular pipeline's static layout builders;
  * video autoencoder: diffusers AutoencoderKLMiniMaxH3 at the test widths
    (tools/ref/ref_minimax_h3_video_vae.py), image statistics as the modular
    pipeline's decode step applies them, the published latent statistics;
  * audio autoencoder: diffusers AutoencoderKLMiniMaxH3Audio at the narrow
    test widths (tools/ref/ref_minimax_h3_audio_vae.py).

The text encoder is not part of the comparison: both sides condition on the
same fixed context ("minimax_generate.context", 6 tokens of width 64).

The loop. Video: the modular pipeline's MiniMaxH3Scheduler step (Euler,
data-ward velocity) over the engine's sigmas, the shift-12 grid of
linspace(1, 0, 5). Audio: two forms are computed.
  * "Part" form (written to the fixtures): the audio rows step with the
    video's sigma difference times the audio rate ratio, which is how the
    engine's one sampler carries both streams (the derivative of the audio
    sigma with respect to the video sigma).
  * pipeline form (printed only): the audio rows step down their own
    schedule with a second MiniMaxH3Scheduler at shift 3, as the modular
    pipeline's loop does. With 4 steps the two differ a lot (the ratio at
    the start of a step is far from the secant of the step); the printed
    differences go to the notes.

Reference preparation as the engine does it (the modular pipeline's
reference steps resize and resample differently): the start image encoded
as a one-frame video, the reference image resized to 64x64 (nearest), the
reference clip resampled linearly to 32 kHz and padded to whole 800-sample
frames; every reference latent noised as 0.999 z + 0.001 n with the engine's
Philox noise of the request seed.

Cases: text, start_image, references, and folder_text (the text run with
the transformer's rotary frequencies computed by the class from its
configuration, as a diffusers folder gives them, instead of the file's).
Writes tests/fixtures/minimax_h3/generate_<case>_{latent,audio_latent,
frames,wave}.txt (strided reference format, ggml order); naming cases on
the command line writes only those.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_minimax_h3_pipeline.py [case ...]
"""
import os
import re
import sys

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ref_minimax_h3 as rm  # noqa: E402
from diffusers.models.transformers.transformer_minimax_h3 import MiniMaxH3RotaryPosEmbed  # noqa: E402
import ref_minimax_h3_audio_vae as ra  # noqa: E402
import ref_minimax_h3_video_vae as rv  # noqa: E402
from fixture_weights import uniform_pm1  # noqa: E402
from ref_common import engine_noise  # noqa: E402

from diffusers import MiniMaxH3Scheduler  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
OUT = os.path.join(ROOT, "tests", "fixtures", "minimax_h3")
SEED = 42
W, H, FRAMES, FPS = 64, 64, 5, 24
WL, HL, T = 4, 4, 2
A = 8            # lround(5 * 40 / 24)
L_TEXT, TEXT_WIDTH = 6, 64
VIDEO_SHIFT, AUDIO_SHIFT = 12.0, 3.0


def published_latent_statistics():
    """The video latent mean and standard deviation the engine applies
    (its table of the published configuration), as (1, 24, 1, 1, 1)."""
    src = open(os.path.join(ROOT, "src", "model", "vae", "minimax_h3_video_vae.cpp")).read()

    def table(name):
        body = re.search(name + r"\[24\] = \{([^}]*)\}", src).group(1)
        return torch.tensor([float(v.rstrip("f")) for v in re.findall(r"-?[0-9.]+f", body)]).view(1, 24, 1, 1, 1)

    return table("kLatentMean"), table("kLatentStd")


def start_image():
    """The test's start picture: byte (7x + 13y + 50c) mod 256, as (1, 3, 1, H, W) in [0, 1]."""
    y, x, c = np.meshgrid(np.arange(H), np.arange(W), np.arange(3), indexing="ij")
    b = ((7 * x + 13 * y + 50 * c) % 256).astype(np.float32) / np.float32(255)
    return torch.from_numpy(b).permute(2, 0, 1)[None, :, None]


def reference_image():
    """The test's 96x64 reference picture (byte (3x + 5y + 80c) mod 256),
    resized nearest to the 64x64 it is encoded at."""
    y, x, c = np.meshgrid(np.arange(64), np.arange(96), np.arange(3), indexing="ij")
    b = ((3 * x + 5 * y + 80 * c) % 256).astype(np.float32) / np.float32(255)
    src = torch.from_numpy(b).permute(2, 0, 1)[None]          # (1, 3, 64, 96)
    xs = (np.arange(64) * 96) // 64                            # nearest, no corner alignment
    return src[:, :, :, xs][:, :, None]                        # (1, 3, 1, 64, 64)


def reference_wave():
    """The test's clip (16 kHz mono, 3200 samples of 0.5 sin(0.05 i)) at 32 kHz:
    6400 samples, linear, both planes; (2, 1, 6400)."""
    i = np.arange(3200, dtype=np.float32)
    clip = (np.float32(0.5) * np.sin(np.float32(0.05) * i)).astype(np.float32)
    out = np.zeros(6400, dtype=np.float32)
    for j in range(6400):
        xj = j * 16000 / 32000
        i0 = min(int(np.floor(xj)), 3199)
        i1 = min(i0 + 1, 3199)
        f = np.float32(xj - i0)
        a, b = clip[i0], clip[i1]
        out[j] = min(np.float32(1), max(np.float32(-1), a + (b - a) * f))
    return torch.from_numpy(np.stack([out, out]))[:, None]


def noised(z_ggml_order_tensor):
    """0.999 z + (1 - 0.999) n with the engine's Philox noise of the seed."""
    n = engine_noise(SEED, tuple(z_ggml_order_tensor.shape))
    return np.float32(0.999) * z_ggml_order_tensor + np.float32(np.float32(1.0) - np.float32(0.999)) * n


def write(name, t, stride=1):
    """t already in ggml order as a numpy array with its ggml shape."""
    shape, v = t
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name + ".txt"), "w") as fh:
        fh.write(" ".join(str(s) for s in shape) + "\n")
        fh.write(f"0 {stride}\n")
        for x in v.reshape(-1)[::stride]:
            fh.write(f"{float(x):.7g}\n")
    print(name, shape, float(np.abs(v).max()))


def main():
    torch.set_grad_enabled(False)
    rm.TEXT = TEXT_WIDTH
    model = rm.build_model()
    vae = rv.build()
    ae, _, amean, astd = ra.build()
    lmean, lstd = published_latent_statistics()
    ctx = torch.from_numpy(uniform_pm1("minimax_generate.context", TEXT_WIDTH * L_TEXT).reshape(L_TEXT, TEXT_WIDTH))

    def encode_image(x):  # (1, 3, 1, h, w) -> diffusion latent (24, 1, h/16, w/16), noised
        z = rv.encode(vae, x)
        z = (z - lmean) / lstd
        return noised(z[0])

    def encode_audio(wave):  # (2, 1, P) -> (32, 2, P / 800)
        m = ae.encode(wave).latent_dist.mode()
        return ((m - amean) / astd).permute(1, 0, 2)

    base = torch.linspace(1.0, 0.0, 5, dtype=torch.float32)
    sched = MiniMaxH3Scheduler(shift=VIDEO_SHIFT, shift_provided_sigmas=True)
    sched.set_timesteps(sigmas=base)
    sigmas = sched.sigmas.to(torch.float32)
    audio_sched = MiniMaxH3Scheduler(shift=AUDIO_SHIFT, shift_provided_sigmas=True)
    audio_sched.set_timesteps(sigmas=base)

    # The folder layout has no rotary frequencies in its weights: the class
    # computes them from its configuration (theta 10000, the test set's 2
    # frequencies), which the engine's folder reader must reproduce.
    own_rope = rm.build_model()
    own_rope.rope.inv_freq.copy_(MiniMaxH3RotaryPosEmbed(rm.FREQS, 10000.0).inv_freq)

    cases = {
        "text": dict(),
        "folder_text": dict(model=own_rope),
        "start_image": dict(cvs=lambda: [encode_image(start_image())], keyframe_at_end=[0]),
        "references": dict(cvs=lambda: [encode_image(reference_image())], cas=lambda: [encode_audio(reference_wave())],
                           references=[(0, 0, -1), (2, -1, 0)]),
    }
    only = sys.argv[1:]
    for name, kw in cases.items():
        if only and name not in only:
            continue
        net = kw.get("model", model)
        cvs = kw["cvs"]() if "cvs" in kw else []
        cas = kw["cas"]() if "cas" in kw else []
        S = WL * HL * T
        m = -(-A * 64 // S)
        noise = torch.Generator().manual_seed(SEED)
        n = torch.randn(S * (24 + m), generator=noise)
        x = n[: S * 24].reshape(24, T, HL, WL).clone()
        a = n[S * 24: S * 24 + A * 64].reshape(32, 2, A).clone()
        a_pipe = a.clone()
        x_pipe = x.clone()
        for i in range(4):
            s, s_next = sigmas[i], sigmas[i + 1]
            ts = float(np.float32(s) * np.float32(1000))
            v, va, rate = rm.predict(net, x, a, ctx, ts, VIDEO_SHIFT, AUDIO_SHIFT, None, cvs,
                                     kw.get("keyframe_at_end"), cas, kw.get("references"))
            x = x + (s - s_next) * v
            a = a + (s - s_next) * np.float32(rate) * va
            # The modular pipeline's loop: each stream on its own scheduler.
            vp, vap, _ = rm.predict(net, x_pipe, a_pipe, ctx, ts, VIDEO_SHIFT, AUDIO_SHIFT, None, cvs,
                                    kw.get("keyframe_at_end"), cas, kw.get("references"))
            x_pipe = sched.step(vp, sched.timesteps[i], x_pipe, return_dict=False)[0]
            a_pipe = audio_sched.step(vap, audio_sched.timesteps[i], a_pipe, return_dict=False)[0]
            sched._step_index = None
            audio_sched._step_index = None
        print(name, "pipeline loop vs Part loop: video latent", float((x_pipe - x).abs().max()), "audio latent",
              float((a_pipe - a).abs().max()), "peaks", float(x.abs().max()), float(a.abs().max()))

        frames = rv.decode(vae, (x[None] * lstd + lmean))       # (1, 3, F, H, W) in [0, 1]
        wave = ae.decode(a.permute(1, 0, 2) * astd + amean).sample  # (2, 1, A * 800)
        write(f"generate_{name}_latent", ([WL, HL, T, 24, 1], x.numpy()))
        write(f"generate_{name}_audio_latent", ([A, 2, 32, 1], a.numpy()))
        write(f"generate_{name}_frames", ([3, W, H, FRAMES], frames[0].permute(1, 2, 3, 0).numpy()), stride=17)
        write(f"generate_{name}_wave", ([2, A * 800], wave[:, 0].T.contiguous().numpy()), stride=13)


if __name__ == "__main__":
    main()
