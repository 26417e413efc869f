#!/usr/bin/env python3
"""Reference run of diffusers' StableDiffusionPipeline with AutoencoderTiny as
its autoencoder, on the tiny SD 1.x test set and the engine's noise
(tools/ref/ref_sd_pipeline.py).

The tiny autoencoder is the file the pipeline test writes: diffusers
AutoencoderTiny, 4 latent channels, fixture values with kernels rounded
through float16 as the file stores them; its scaling_factor is 1.0, so the
pipeline decodes the final latent as it is.

Writes tests/fixtures/tae/pipeline.json, the final latent (captured at the
last step) and the image as little-endian float32.

Run with ATEN_CPU_CAPABILITY=default (see tools/ref/ref_txt2img.py).
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_sd_pipeline as P  # noqa: E402
import ref_txt2img as T  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import scalar_normal_run  # noqa: E402
from diffusers import AutoencoderTiny  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures")
OUT = os.path.join(ROOT, "tae")
CASE_NAME = "lighthouse"


def build_tae():
    ae = AutoencoderTiny(latent_channels=4).eval()
    with torch.no_grad():
        for part in ("encoder", "decoder"):
            for name, p in getattr(ae, part).named_parameters():
                v = fixture_tensor(part + "." + name, tuple(p.shape))
                if v.ndim >= 2:
                    v = v.astype(np.float16).astype(np.float32)
                p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    return ae


def main():
    scalar_normal_run()
    meta = json.load(open(os.path.join(ROOT, "txt2img", "meta.json")))
    engine_case = next(c for c in meta["cases"] if c["name"] == CASE_NAME)
    case = next(c for c in T.CASES if c["name"] == CASE_NAME)

    pipe = P.make_pipeline(build_tae())
    latent, image = P.run(pipe, case, engine_case["sigmas"])
    shape = tuple(latent.shape)
    k_latent = np.fromfile(os.path.join(ROOT, "txt2img", engine_case["latent_file"]), dtype="<f4").reshape(shape)
    k_gap = float(np.abs(latent.numpy() - k_latent).max())
    print("final latent |max| %.3f, max |diff| to the k-diffusion run %.3g" % (float(latent.abs().max()), k_gap))

    latent_file = "pipeline_%s_latent_1x4x%dx%d.bin" % (CASE_NAME, shape[2], shape[3])
    image_file = "pipeline_%s_image_1x3x%dx%d.bin" % (CASE_NAME, case["height"], case["width"])
    P.save(latent, OUT, latent_file)
    P.save(image, OUT, image_file)
    import diffusers
    out = {k: v for k, v in case.items() if not k.endswith("_ids")}
    out.update({"sigmas": [float(s) for s in pipe.scheduler.sigmas], "latent_file": latent_file,
                "image_file": image_file, "kdiffusion_latent_max_abs_diff": k_gap})
    with open(os.path.join(OUT, "pipeline.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "case": out}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
