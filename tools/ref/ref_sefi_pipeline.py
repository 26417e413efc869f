#!/usr/bin/env python3
"""Reference text-to-image run of SeFi-Image on the tiny set of
tests/flux/test_flux_llm_generate.cpp, with the engine's noise.

No published pipeline runs SeFi-Image, so the sampling loop below is this
script's own transcription of the model's description, written before the
engine's loop was read. It is weaker evidence than a published pipeline: it
shows the engine does what the description says, not what a released
checkpoint was trained with.

What is transcribed here:
  * the dual schedule: for i = 0..n, u = i / n (bent to
    alpha u / ((alpha - 1) u + 1) when alpha is not 1), e = (1 + delta) u,
    f = e - delta; the leading timestep 1000 - int(min(e, 1) * 999) (1..1000),
    the lagging one 1000 while f <= 0, else 1000 - int(min(f, 1) * 999);
    each sigma is its timestep / 1000; all in float32 (alpha 1, delta 0.1,
    the defaults);
  * the start latent: noise at sigma 1 (the flow noise scaling
    sigma * noise + (1 - sigma) * zeros);
  * the dual Euler loop: for j = 0..n-1 with the lagging sigma s_j (skipped
    at or below 1e-9), the network sees x unscaled and the timestep pair
    (leading, lagging) of index j; the denoised value is x - s_j * v (flow
    scalings: c_skip 1, c_out -sigma, c_in 1); d = (x - denoised) / s_j;
    channels 0..15 step by the leading sigmas' difference, 16..143 by the
    lagging sigmas' difference, both from the same x and d;
  * the final latent: x * (1 / (1 - s_n)) (the flow inverse noise scaling at
    the last sigma of the list, 0.001: the list never reaches 0);
  * decoding: channels 16..143 only, times sqrt(running variance + 1e-4)
    plus the running mean of the autoencoder's batch norm, unfolded 2 x 2
    into 32 channels at 1/8, decoded (diffusers' AutoencoderKLFlux2, as
    Flux2Pipeline decodes), pixels (x + 1) / 2 clamped to [0, 1].

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * transformer: tools/ref/ref_sefi.py's network (diffusers'
    Flux2Transformer2DModel at 144 channels with SeFi's two time embedders
    in place of its time embedder), text width 3 x 64;
  * autoencoder: AutoencoderKLFlux2 as tools/ref/ref_ernie_image_pipeline.py
    builds it (32 latent channels, batch-norm running statistics).

The text encoder stands aside: the engine's test conditions the request on
a fixed context of 12 rows of width 192 (the fixture stream
"sefi_generate.context"), which is cond.bin here. The prompt encoding of the
family (Qwen 3-VL over 1024 padded tokens, states 9, 18 and 27) is not part
of this run.

Writes tests/fixtures/flux/pipeline/sefi/ in the format of
write_run (tools/ref/ref_common.py): meta.json (request, the lagging sigma list),
cond.bin, latent.bin (the final latent, 1 x 144 x H/16 x W/16), image.bin
(1 x 3 x H x W in [0, 1]).

    .refenv/bin/python tools/ref/ref_sefi_pipeline.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_flux2  # noqa: E402
import ref_llm  # noqa: E402
import ref_sefi  # noqa: E402
from ref_ernie_image_pipeline import autoencoder  # noqa: E402
from ref_flux import stream  # noqa: E402
from ref_common import engine_noise, write_run  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "flux", "pipeline", "sefi")
PROMPT = "a red fox in the snow"
WIDTH, HEIGHT, STEPS, SEED = 64, 48, 4, 42
CONTEXT_ROWS, CONTEXT_WIDTH = 12, 3 * ref_llm.HIDDEN
LEAD_CHANNELS, CHANNELS = 16, 144


def dual_schedule(n, alpha=1.0, delta=0.1):
    """Leading and lagging (timesteps, sigmas) of an n-step run."""
    f32 = np.float32
    alpha, delta = f32(alpha), f32(delta)
    lead_t, lag_t, lead_s, lag_s = [], [], [], []
    for i in range(n + 1):
        u = f32(i) / f32(n) if n > 0 else f32(0)
        if alpha != f32(1):
            u = alpha * u / ((alpha - f32(1)) * u + f32(1))
        e = (f32(1) + delta) * u
        f = e - delta
        g = 1000 - int(min(e, f32(1)) * f32(999))
        g = min(max(g, 1), 1000)
        if f <= 0:
            h = 1000
        else:
            h = 1000 - int(min(f, f32(1)) * f32(999))
        lead_t.append(g)
        lag_t.append(h)
        lead_s.append(f32(g) / f32(1000))
        lag_s.append(f32(h) / f32(1000))
    return lead_t, lag_t, np.array(lead_s, dtype=np.float32), np.array(lag_s, dtype=np.float32)


class TimePair(ref_sefi.DualTime):
    """SeFi's two time embedders fed the pair of the current step."""

    times = (1000.0, 1000.0)

    def forward(self, timestep, guidance):
        return torch.cat([self.one("semantic_embedder", self.times[0]),
                          self.one("texture_embedder", self.times[1])], dim=-1)


def network():
    ref_flux2.LATENT_C = CHANNELS
    model = ref_flux2.build(False, ctx=CONTEXT_WIDTH)
    model.time_guidance_embed = TimePair()
    return model


def velocity(model, x, context, times):
    """The network's prediction for the latent x [1, 144, h, w]: tokens in
    row-major order with ids (0, row, column, 0), text ids (0, 0, 0, token)."""
    _, c, h, w = x.shape
    model.time_guidance_embed.times = times
    img_ids = torch.zeros(h, w, 4)
    img_ids[..., 1] = torch.arange(h)[:, None]
    img_ids[..., 2] = torch.arange(w)[None, :]
    txt_ids = torch.zeros(context.shape[1], 4)
    txt_ids[:, 3] = torch.arange(context.shape[1])
    out = model(hidden_states=x.permute(0, 2, 3, 1).reshape(1, h * w, c), encoder_hidden_states=context,
                timestep=torch.tensor([0.0]), img_ids=img_ids.reshape(h * w, 4), txt_ids=txt_ids,
                return_dict=False)[0]
    return out.reshape(1, h, w, c).permute(0, 3, 1, 2)


def sample(model, x, context, lead_t, lag_t, lead_s, lag_s):
    m = len(lag_s)
    for j in range(m - 1):
        sigma = lag_s[j]
        if sigma <= np.float32(1e-9):
            continue
        k = min(j, len(lag_t) - 1)
        v = velocity(model, x, context, (float(lead_t[k]), float(lag_t[k])))
        denoised = x - torch.tensor(sigma) * v
        d = (x - denoised) / torch.tensor(sigma)
        lead = x[:, :LEAD_CHANNELS] + d[:, :LEAD_CHANNELS] * torch.tensor(lead_s[j + 1] - lead_s[j])
        lag = x[:, LEAD_CHANNELS:] + d[:, LEAD_CHANNELS:] * torch.tensor(lag_s[j + 1] - lag_s[j])
        x = torch.cat([lead, lag], dim=1)
    return x


def decode(vae, latent):
    z = latent[:, LEAD_CHANNELS:]
    mean = vae.bn.running_mean.view(1, -1, 1, 1)
    std = torch.sqrt(vae.bn.running_var.view(1, -1, 1, 1) + 1e-4)
    z = z * std + mean
    b, c, h, w = z.shape
    z = z.reshape(b, c // 4, 2, 2, h, w).permute(0, 1, 4, 2, 5, 3).reshape(b, c // 4, h * 2, w * 2)
    image = vae.decode(z, return_dict=False)[0]
    return (image / 2 + 0.5).clamp(0, 1)


def main():
    torch.manual_seed(0)
    lead_t, lag_t, lead_s, lag_s = dual_schedule(STEPS)
    context = stream("sefi_generate.context", (1, CONTEXT_ROWS, CONTEXT_WIDTH))
    h, w = HEIGHT // 16, WIDTH // 16
    noise = engine_noise(SEED, (1, CHANNELS, h, w))
    model = network()
    with torch.no_grad():
        x = sample(model, noise.clone(), context, lead_t, lag_t, lead_s, lag_s)
        latent = x * torch.tensor(np.float32(1) / (np.float32(1) - lag_s[-1]))
        image = decode(autoencoder(), latent)
    write_run(OUT, context[0], latent.contiguous(), image.contiguous(),
              {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED,
               "sigmas": [float(s) for s in lag_s], "lead_sigmas": [float(s) for s in lead_s],
               "lead_timesteps": lead_t, "lag_timesteps": lag_t})
    print("sefi: lagging sigmas %s, leading %s; latent peak %.4g, pixels mean %.4g" %
          (list(lag_s), list(lead_s), float(latent.abs().max()), float(image.mean())))


if __name__ == "__main__":
    main()
