#!/usr/bin/env python3
"""Reference latent of a short LTX audio-video text-to-video run on the tiny
set of tests/ltx/test_ltxav_generate.cpp, on the engine's noise and sigmas.

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * text encoder: the tiny Gemma 3 of tools/ref/ref_llm.py (transformers
    Gemma3TextModel, hidden 64, 6 layers), every hidden state kept;
  * text projections and connectors: diffusers' LTX2TextConnectors in its
    per-modality form (the engine's dual projection, "video_aggregate_embed" /
    "audio_aggregate_embed" -> video_text_proj_in / audio_text_proj_in) with
    one gated connector layer and 8 registers per stream (the engine's
    "video_embeddings_connector" / "audio_embeddings_connector");
  * transformer: diffusers' LTX2VideoTransformer3DModel of tools/ref/ref_ltxav.py
    (plain set).

The prompt is the empty prompt: the engine's Gemma tokenizer makes it 1023
padding ids (0, masked) and BOS (2), which needs no vocabulary here.

The loop is LTX2Pipeline's denoising loop without guidance (guidance 1: the
x0/velocity conversions cancel), transcribed around diffusers' modules, not
the pipeline class itself (the class needs the autoencoders' latent
statistics for its inputs and outputs); FlowMatchEulerDiscreteScheduler over
the sigmas the test requests, no shift; timestep and sigma both t x 1000 as
the pipeline passes them, use_cross_timestep on.

Noise: the engine's "cpu" generator (PyTorch's CPU generator seeded with the
seed, one draw of the packed latent's size [W, H, T, 128 + A]): the video
latent is its first W H T 128 values, the audio latent the next L 128.

Writes tests/fixtures/ltx/generate_t2v_latent.txt: the final video latent
(ggml [W, H, T, 128]) and generate_t2v_audio_latent.txt ([16, L, 8]).

Frames: the final video latent decoded by diffusers' AutoencoderKLLTX2Video
at the widths of the video autoencoder test set (tools/ref/ref_ltx_vae.py: the
engine's settings, statistics applied around the decoder), mapped from
[-1, 1] to [0, 1]; frames 0, 4 and 8 as 8-bit RGB rows (height, width,
colour) in tests/fixtures/ltx/generate_t2v_frames.bin.

Hires: run_hires continues the text-to-video run with the upscale stage and
a refine pass; its audio latent in generate_hires_audio_latent.txt, its first
and last frame (128 x 128) in generate_hires_frames.bin.

Image to video: the same run with a start image (start_image()), encoded by
the same autoencoder (mean of the encoder, normalised) and held at latent
frame 0 as LTX2ImageToVideoPipeline does: per-token timesteps t (1 - mask),
the conditioned frame left out of the scheduler step. Latents in
generate_i2v_latent.txt and generate_i2v_audio_latent.txt.

Start and end images: LTX2ConditionPipeline's loop (run_keyframes: the start
image at latent frame 0, the end image appended as keyframe tokens with the
pipeline's keyframe positions at the clip's last pixel frame), the final
latent without the keyframe frame in generate_flf_latent.txt /
generate_flf_audio_latent.txt.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_ltxav_generate.py
"""
import math
import os
import sys
import types

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ref_llm  # noqa: E402
import ref_ltx_upsampler  # noqa: E402
import ref_ltx_vae  # noqa: E402
import ref_ltxav  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_ltxav import write  # noqa: E402

from diffusers import (FlowMatchEulerDiscreteScheduler, LTX2ConditionPipeline, LTX2LatentUpsamplePipeline,  # noqa: E402
                       LTX2Pipeline, LTX2TextConnectors)

SEED = 42
SIGMAS = [1.0, 0.9375, 0.8333333, 0.625]
HIRES_SIGMAS = [0.5, 0.25]
W, H, FRAMES, FPS = 64, 64, 9, 24
N_TEXT = 1024
FRAME_PICK = (0, 4, 8)


def connectors():
    c = LTX2TextConnectors(caption_channels=64, text_proj_in_factor=7, video_connector_num_attention_heads=2,
                           video_connector_attention_head_dim=8, video_connector_num_layers=1,
                           video_connector_num_learnable_registers=8, video_gated_attn=True,
                           audio_connector_num_attention_heads=2, audio_connector_attention_head_dim=4,
                           audio_connector_num_layers=1, audio_connector_num_learnable_registers=8,
                           audio_gated_attn=True, rope_type="split", per_modality_projections=True,
                           video_hidden_dim=16, audio_hidden_dim=8, proj_bias=True)
    names = ref_ltxav.engine_tensors(False, connector_layers=1, registers=8)
    sd = {}
    for stream in ("video", "audio"):
        src = stream + "_embeddings_connector."
        for n, s in names.items():
            if n.startswith(src):
                d = n[len(src):].replace("transformer_1d_blocks.", "transformer_blocks.")
                sd[stream + "_connector." + ref_ltxav.diffusers_name(d)] = torch.from_numpy(fixture_tensor(n, s).copy())
        w = 16 if stream == "video" else 8
        for part, shape in (("weight", (w, 448)), ("bias", (w,))):
            n = "text_embedding_projection.%s_aggregate_embed.%s" % (stream, part)
            sd["%s_text_proj_in.%s" % (stream, part)] = torch.from_numpy(fixture_tensor(n, shape).copy())
    missing, unexpected = c.load_state_dict(sd, strict=False)
    assert not missing and not unexpected, (missing, unexpected)
    return c.eval()


def start_image():
    """The start image of the image-to-video case, the pattern the test draws:
    value (3 x + 5 y + 80 c) mod 256 at column x, row y, colour c, as the
    pipeline's processor hands it to the encoder ([-1, 1], [1, 3, 1, H, W])."""
    y, x, c = torch.meshgrid(torch.arange(H), torch.arange(W), torch.arange(3), indexing="ij")
    v = ((3 * x + 5 * y + 80 * c) % 256).to(torch.float32) / 255.0
    return (v * 2 - 1).permute(2, 0, 1).reshape(1, 3, 1, H, W)


def end_image():
    """The end image of the start-and-end case: value (7 x + 2 y + 40 c + 100)
    mod 256, as start_image()."""
    y, x, c = torch.meshgrid(torch.arange(H), torch.arange(W), torch.arange(3), indexing="ij")
    v = ((7 * x + 2 * y + 40 * c + 100) % 256).to(torch.float32) / 255.0
    return (v * 2 - 1).permute(2, 0, 1).reshape(1, 3, 1, H, W)


def keyframe_coords(h, w, pixel_frame):
    """LTX2ConditionPipeline._prepare_keyframe_coords for a one-frame keyframe
    (temporal extent [f, f + 1) / fps, space in pixels)."""
    owner = types.SimpleNamespace(transformer_spatial_patch_size=1, transformer_temporal_patch_size=1,
                                  vae_temporal_compression_ratio=8, vae_spatial_compression_ratio=32)
    return LTX2ConditionPipeline._prepare_keyframe_coords(owner, 1, h, w, pixel_frame, 1, float(FPS),
                                                          torch.device("cpu"))


def draw(latent_frames):
    """The engine's noise of a packed latent with latent_frames video frames:
    the video part [1, 128, F, h, w] and the audio latent [1, L, 128]."""
    h, w = H // 32, W // 32
    L = math.ceil(FRAMES / FPS * 25)
    S = latent_frames * h * w
    A = -(-(L * 128) // S)
    torch.manual_seed(SEED)
    noise = torch.randn(S * (128 + A))
    x = noise[: S * 128].reshape(1, 128, latent_frames, h, w).clone()
    a = noise[S * 128: S * 128 + L * 128].reshape(1, 8, L, 16).transpose(1, 2).reshape(1, L, 128)
    return x, a


def denoise(model, cv, ca, x, a, keep, coords=None, sigmas=SIGMAS):
    """The pipelines' Euler loop without guidance over x [1, 128, F, h, w] and
    the audio a: tokens with keep 1 run at timestep 0 and are left out of the
    scheduler step (keep None: one timestep for every token, LTX2Pipeline)."""
    _, _, F, h, w = x.shape
    L = a.shape[1]
    x = x.permute(0, 2, 3, 4, 1).reshape(1, F * h * w, 128)
    flat = None if keep is None else keep.reshape(1, F * h * w)
    sched = FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=False, shift=1.0)
    sched.set_timesteps(sigmas=sigmas)
    audio_sched = FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=False, shift=1.0)
    audio_sched.set_timesteps(sigmas=sigmas)
    with torch.no_grad():
        for t in sched.timesteps:
            ts = t.expand(1)
            v, va = model(hidden_states=x, audio_hidden_states=a, encoder_hidden_states=cv,
                          audio_encoder_hidden_states=ca,
                          timestep=ts if flat is None else ts.unsqueeze(-1) * (1 - flat),
                          audio_timestep=ts, sigma=ts, audio_sigma=ts, num_frames=F, height=h, width=w,
                          fps=float(FPS), audio_num_frames=L, video_coords=coords, use_cross_timestep=True,
                          return_dict=False)
            stepped = sched.step(v, t, x, return_dict=False)[0]
            x = stepped if flat is None else torch.where(flat.unsqueeze(-1) > 0, x, stepped)
            a = audio_sched.step(va, t, a, return_dict=False)[0]
    return x.reshape(1, F, h, w, 128).permute(0, 4, 1, 2, 3), a.reshape(1, L, 8, 16).permute(0, 2, 1, 3)[0]


def run_keyframes(model, cv, ca, vae):
    """LTX2ConditionPipeline's loop with a start image (first-frame
    conditioning, strength 1) and an end image appended as keyframe tokens
    (strength 1) with their own positions, conditioned tokens at timestep 0
    and held clean. The keyframe's pixel frame is the clip's last frame
    (FRAMES - 1), where the engine puts it; diffusers' pipeline would derive
    (latent index - 1) x 8 + 1 from a latent index instead."""
    T, h, w = (FRAMES - 1) // 8 + 1, H // 32, W // 32
    x, a = draw(T + 1)
    with torch.no_grad():
        x[:, :, 0:1] = ref_ltx_vae.encode(vae, start_image())
        x[:, :, T:T + 1] = ref_ltx_vae.encode(vae, end_image())
    keep = torch.zeros(1, 1, T + 1, h, w)
    keep[:, :, 0] = 1.0
    keep[:, :, T] = 1.0
    coords = torch.cat([model.rope.prepare_video_coords(1, T, h, w, torch.device("cpu"), fps=float(FPS)),
                        keyframe_coords(h, w, FRAMES - 1)], dim=2)
    x, a = denoise(model, cv, ca, x, a, keep, coords)
    return x[:, :, :T], a


def run(model, cv, ca, vae, image):
    """LTX2Pipeline's loop (image None) or LTX2ImageToVideoPipeline's (the
    encoded image at latent frame 0: its tokens at timestep 0 and the frame
    kept through every step, the audio at the step's timestep)."""
    T, h, w = (FRAMES - 1) // 8 + 1, H // 32, W // 32
    x, a = draw(T)
    if image is None:
        return denoise(model, cv, ca, x, a, None)
    with torch.no_grad():
        x[:, :, 0:1] = ref_ltx_vae.encode(vae, image)
    keep = torch.zeros(1, 1, T, h, w)
    keep[:, :, 0] = 1.0
    return denoise(model, cv, ca, x, a, keep)


def run_hires(model, cv, ca, vae, x, a):
    """The second stage after the text-to-video run (x, a its final latents):
    the video latent un-normalised, enlarged by the x2 latent upsampler of
    tools/ref/ref_ltx_upsampler.py and normalised again (the pipelines' own
    _denormalize_latents / _normalize_latents), the audio kept; then both
    noised to the first refine sigma with the generator's next draw (the
    engine draws the refine noise of the packed latent after the first pass's)
    with LTX2Pipeline._create_noised_state's formula, and the Euler loop over
    the refine sigmas."""
    T, h, w = (FRAMES - 1) // 8 + 1, H // 32, W // 32
    L = math.ceil(FRAMES / FPS * 25)
    with torch.no_grad():
        raw = LTX2LatentUpsamplePipeline._denormalize_latents(x, vae.latents_mean, vae.latents_std, 1.0)
        up = ref_ltx_upsampler.build(ref_ltx_upsampler.KINDS["x2"])(raw)
        x_up = LTX2Pipeline._normalize_latents(up, vae.latents_mean, vae.latents_std, 1.0)
    _, _, T2, h2, w2 = x_up.shape
    S1, S2 = T * h * w, T2 * h2 * w2
    gen = torch.Generator().manual_seed(SEED)
    torch.randn(S1 * (128 + -(-(L * 128) // S1)), generator=gen)
    noise = torch.randn(S2 * (128 + -(-(L * 128) // S2)), generator=gen)
    nv = noise[: S2 * 128].reshape(1, 128, T2, h2, w2)
    na = noise[S2 * 128: S2 * 128 + L * 128].reshape(1, 8, L, 16).transpose(1, 2).reshape(1, L, 128)
    s0 = HIRES_SIGMAS[0]
    xv = s0 * nv + (1 - s0) * x_up
    aa = s0 * na + (1 - s0) * a.permute(1, 0, 2).reshape(1, L, 128)
    return denoise(model, cv, ca, xv, aa, None, sigmas=HIRES_SIGMAS)


def write_frames(vae, x, name, pick):
    """The latent x decoded by the autoencoder, mapped from [-1, 1] to [0, 1];
    the frames pick as 8-bit RGB rows (height, width, colour) in
    tests/fixtures/ltx/<name>.bin."""
    with torch.no_grad():
        video = ref_ltx_vae.decode(vae, x, False)
    assert video.shape[2] == FRAMES, video.shape
    frames = ((video[0] + 1) / 2).clamp(0, 1)[:, list(pick)].permute(1, 2, 3, 0)
    rgb = (frames * 255).round().to(torch.uint8).contiguous().numpy()
    rgb.tofile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "ltx",
                            name + ".bin"))
    print(name, rgb.shape)


def empty_prompt_contexts():
    """The video and audio text contexts of the empty prompt (1023 padding
    ids and BOS) through the tiny Gemma 3 and the connectors."""
    gemma, _ = ref_llm.gemma3(N_TEXT)
    conn = connectors()
    ids = torch.tensor([[0] * (N_TEXT - 1) + [2]])
    mask = torch.tensor([[0] * (N_TEXT - 1) + [1]])
    with torch.no_grad():
        hs = torch.stack(gemma(input_ids=ids, attention_mask=mask, output_hidden_states=True).hidden_states, dim=-1)
        cv, ca, _ = conn(hs, mask, padding_side="left")
    return cv, ca


def main():
    torch.manual_seed(0)
    cv, ca = empty_prompt_contexts()
    model = ref_ltxav.build(False)
    vae = ref_ltx_vae.load(ref_ltx_vae.build(False))

    x, a = run(model, cv, ca, vae, None)
    write("generate_t2v_latent", x[0])
    write("generate_t2v_audio_latent", a)
    write_frames(vae, x, "generate_t2v_frames", FRAME_PICK)

    x, a = run_hires(model, cv, ca, vae, x, a)
    write("generate_hires_audio_latent", a)
    write_frames(vae, x, "generate_hires_frames", (0, FRAMES - 1))

    x, a = run(model, cv, ca, vae, start_image())
    write("generate_i2v_latent", x[0])
    write("generate_i2v_audio_latent", a)

    x, a = run_keyframes(model, cv, ca, vae)
    write("generate_flf_latent", x[0])
    write("generate_flf_audio_latent", a)


if __name__ == "__main__":
    main()
