#!/usr/bin/env python3
"""Writes the seed corpora of the loader-level fuzz targets (fuzz/) from tiny
seeded networks saved by the libraries that write published files:
safetensors, gguf, torch.save (zip and legacy), diffusers, transformers,
peft and LyCORIS. Nothing is downloaded; every network is a few kilobytes.

  .refenv/bin/python tools/checks/fuzz_seeds.py OUT

writes OUT/role, OUT/sharded and OUT/lora, one file a seed, in the input
form of fuzz/loader_harness.h: a role byte, a flags byte, then the files
separated by the part separator; and OUT/files, the role seeds' files as
they are, for the reader targets.
"""
import io
import json
import os
import sys
import tempfile

import numpy as np
import torch
from safetensors.torch import save as st_save

SEP = b"--qd-fuzz-part--"
MAIN, DIFFUSION, VAE, CLIP_L, CLIP_G, T5, LLM = range(7)
MMAP, OVERRIDE, Q8, HIGH_NOISE = 1, 2, 4, 8


def seeded(make):
    torch.manual_seed(0)
    with torch.no_grad():
        m = make()
        for p in m.parameters():
            p.copy_(torch.randn_like(p) * 0.1)
    return m.eval()


def flux():
    from diffusers import FluxTransformer2DModel
    return seeded(lambda: FluxTransformer2DModel(
        patch_size=1, in_channels=4, out_channels=4, num_layers=1, num_single_layers=1, attention_head_dim=16,
        num_attention_heads=2, joint_attention_dim=8, pooled_projection_dim=8, guidance_embeds=True,
        axes_dims_rope=(4, 6, 6)))


def unet():
    from diffusers import UNet2DConditionModel
    return seeded(lambda: UNet2DConditionModel(
        sample_size=8, in_channels=4, out_channels=4, layers_per_block=1, block_out_channels=(8, 16),
        down_block_types=("CrossAttnDownBlock2D", "DownBlock2D"), up_block_types=("UpBlock2D", "CrossAttnUpBlock2D"),
        cross_attention_dim=8, attention_head_dim=2, norm_num_groups=4))


RESNET_NAMES = (("norm1.", "in_layers.0."), ("conv1.", "in_layers.2."), ("time_emb_proj.", "emb_layers.1."),
                ("norm2.", "out_layers.0."), ("conv2.", "out_layers.3."), ("conv_shortcut.", "skip_connection."))


def unet_original(sd, layers=1, blocks=2):
    """The tiny UNet's diffusers names as the original single file has them
    (input_blocks / middle_block / output_blocks)."""
    heads = {"time_embedding.linear_1.": "time_embed.0.", "time_embedding.linear_2.": "time_embed.2.",
             "conv_in.": "input_blocks.0.0.", "conv_norm_out.": "out.0.", "conv_out.": "out.2.",
             "mid_block.attentions.0.": "middle_block.1."}
    resnets = {"mid_block.resnets.0.": "middle_block.0.", "mid_block.resnets.1.": "middle_block.2."}
    for i in range(blocks):
        for j in range(layers):
            resnets["down_blocks.%d.resnets.%d." % (i, j)] = "input_blocks.%d.0." % ((layers + 1) * i + j + 1)
            heads["down_blocks.%d.attentions.%d." % (i, j)] = "input_blocks.%d.1." % ((layers + 1) * i + j + 1)
        heads["down_blocks.%d.downsamplers.0.conv." % i] = "input_blocks.%d.0.op." % ((layers + 1) * (i + 1))
        for j in range(layers + 1):
            resnets["up_blocks.%d.resnets.%d." % (i, j)] = "output_blocks.%d.0." % ((layers + 1) * i + j)
            heads["up_blocks.%d.attentions.%d." % (i, j)] = "output_blocks.%d.1." % ((layers + 1) * i + j)
        has_attention = any(k.startswith("up_blocks.%d.attentions." % i) for k in sd)
        heads["up_blocks.%d.upsamplers.0." % i] = "output_blocks.%d.%d." % (
            (layers + 1) * i + layers, 2 if has_attention else 1)
    out = {}
    for k, v in sd.items():
        name = k
        for a, b in resnets.items():
            if k.startswith(a):
                rest = k[len(a):]
                for x, y in RESNET_NAMES:
                    if rest.startswith(x):
                        rest = y + rest[len(x):]
                name = b + rest
        for a, b in heads.items():
            if k.startswith(a):
                name = b + k[len(a):]
        out["model.diffusion_model." + name] = v
    return out


def sd3():
    from diffusers import SD3Transformer2DModel
    return seeded(lambda: SD3Transformer2DModel(
        sample_size=8, patch_size=2, in_channels=4, num_layers=1, attention_head_dim=8, num_attention_heads=2,
        joint_attention_dim=8, caption_projection_dim=16, pooled_projection_dim=8, out_channels=4,
        pos_embed_max_size=8))


def vae():
    from diffusers import AutoencoderKL
    return seeded(lambda: AutoencoderKL(
        in_channels=3, out_channels=3, down_block_types=("DownEncoderBlock2D",) * 2,
        up_block_types=("UpDecoderBlock2D",) * 2, block_out_channels=(8, 8), layers_per_block=1, latent_channels=4,
        norm_num_groups=4))


def clip(projection):
    from transformers import CLIPTextConfig, CLIPTextModel, CLIPTextModelWithProjection
    config = CLIPTextConfig(vocab_size=64, hidden_size=16, intermediate_size=32, num_hidden_layers=1,
                            num_attention_heads=2, max_position_embeddings=8, projection_dim=16)
    return seeded(lambda: (CLIPTextModelWithProjection if projection else CLIPTextModel)(config))


def t5():
    from transformers import T5Config, T5EncoderModel
    return seeded(lambda: T5EncoderModel(T5Config(vocab_size=64, d_model=16, d_kv=8, d_ff=32, num_layers=1,
                                                  num_heads=2)))


def qwen3():
    from transformers import Qwen3Config, Qwen3ForCausalLM
    return seeded(lambda: Qwen3ForCausalLM(Qwen3Config(vocab_size=64, hidden_size=16, intermediate_size=32,
                                                       num_hidden_layers=1, num_attention_heads=2,
                                                       num_key_value_heads=1, head_dim=8)))


def gemma3():
    from transformers import Gemma3ForCausalLM, Gemma3TextConfig
    return seeded(lambda: Gemma3ForCausalLM(Gemma3TextConfig(vocab_size=64, hidden_size=16, intermediate_size=32,
                                                             num_hidden_layers=1, num_attention_heads=2,
                                                             num_key_value_heads=1, head_dim=8)))


def state(model, dtype=torch.float16):
    return {k: v.detach().to(dtype).contiguous() for k, v in model.state_dict().items()}


def safetensors_bytes(sd, metadata=None):
    return st_save(sd, metadata)


def torch_bytes(sd, legacy=False):
    buf = io.BytesIO()
    torch.save(sd, buf, _use_new_zipfile_serialization=not legacy)
    return buf.getvalue()


def gguf_bytes(tensors, arch="", kv=None, q8=()):
    """tensors: name -> numpy array (outermost first); names in q8 are stored
    as Q8_0 blocks."""
    import gguf
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "f.gguf")
        w = gguf.GGUFWriter(path, arch or "unknown")
        for key, value in (kv or {}).items():
            w.add_uint32(key, value)
        for name, a in tensors.items():
            if name in q8:
                qt = gguf.GGMLQuantizationType.Q8_0
                w.add_tensor(name, gguf.quants.quantize(a.astype(np.float32), qt), raw_dtype=qt)
            else:
                w.add_tensor(name, a)
        w.write_header_to_file()
        w.write_kv_data_to_file()
        w.write_tensors_to_file()
        w.close()
        with open(path, "rb") as f:
            return f.read()


def seed(role, flags, *files):
    return bytes([role, flags]) + SEP.join(files)


def float8_scaled(sd):
    """The layers' weights as float8 with one scale each ("scale_weight", the
    "scaled_fp8" marker), one with per-row scales ("weight_scale")."""
    out, first = {}, True
    for k, v in sd.items():
        if k.endswith(".weight") and v.dim() == 2:
            v32 = v.float()
            if first:
                scale = v32.abs().amax(dim=1, keepdim=True).clamp(min=1e-6) / 448
                out[k] = (v32 / scale).to(torch.float8_e4m3fn)
                out[k[:-len("weight")] + "weight_scale"] = scale.squeeze(1).float()
                first = False
            else:
                scale = v32.abs().max().clamp(min=1e-6) / 448
                out[k] = (v32 / scale).to(torch.float8_e4m3fn)
                out[k[:-len("weight")] + "scale_weight"] = scale.reshape(1).float()
        else:
            out[k] = v
    out["scaled_fp8"] = torch.zeros(2, dtype=torch.float8_e4m3fn)
    return out


def gguf_llm(arch):
    """A decoder-only language model under the GGUF converter's names."""
    rng = np.random.default_rng(0)
    t = lambda *s: (rng.standard_normal(s) * 0.1).astype(np.float32)  # noqa: E731
    names = {"token_embd.weight": t(64, 32), "output_norm.weight": t(32)}
    for part, shape in (("attn_norm", (32,)), ("attn_q", (32, 32)), ("attn_k", (16, 32)), ("attn_v", (16, 32)),
                        ("attn_output", (32, 32)), ("attn_q_norm", (16,)), ("attn_k_norm", (16,)),
                        ("ffn_norm", (32,)), ("ffn_gate", (64, 32)), ("ffn_up", (64, 32)), ("ffn_down", (32, 64)),
                        ("post_attention_norm", (32,)), ("post_ffw_norm", (32,))):
        names["blk.0.%s.weight" % part] = t(*shape)
    kv = {arch + ".block_count": 1, arch + ".embedding_length": 32, arch + ".attention.head_count": 2,
          arch + ".attention.head_count_kv": 1}
    return gguf_bytes(names, arch, kv, q8={"blk.0.attn_q.weight", "blk.0.ffn_up.weight"})


def sd1_single_file(u, c, v):
    single = unet_original(u)
    single.update({"cond_stage_model.transformer." + k: x for k, x in c.items()})
    single.update({"first_stage_model." + k: x for k, x in v.items()})
    return single


def role_seeds():
    out = {}
    f = state(flux())
    out["flux_safetensors"] = seed(DIFFUSION, 0, safetensors_bytes(f))
    out["flux_safetensors_q8"] = seed(DIFFUSION, OVERRIDE | Q8 | MMAP, safetensors_bytes(f))
    out["flux_torch_zip"] = seed(DIFFUSION, 0, torch_bytes(f))
    out["flux_torch_legacy"] = seed(DIFFUSION, OVERRIDE, torch_bytes(f, legacy=True))
    q8 = {k for k, v in f.items() if v.dim() == 2 and v.shape[1] % 32 == 0}
    out["flux_gguf"] = seed(DIFFUSION, MMAP, gguf_bytes({k: v.float().numpy() for k, v in f.items()}, q8=q8))
    out["flux_float8"] = seed(DIFFUSION, 0, safetensors_bytes(float8_scaled(f)))
    out["flux_main"] = seed(MAIN, 0, safetensors_bytes({"model.diffusion_model." + k: v for k, v in f.items()}))
    u = state(unet())
    out["unet_safetensors"] = seed(DIFFUSION, 0, safetensors_bytes(u))
    out["sd3_safetensors"] = seed(DIFFUSION, 0, safetensors_bytes(state(sd3())))
    v = state(vae())
    out["vae_safetensors"] = seed(VAE, 0, safetensors_bytes(v))
    out["vae_torch_zip"] = seed(VAE, OVERRIDE, torch_bytes({"state_dict": v}))
    c = state(clip(False), torch.float32)
    out["clip_l"] = seed(CLIP_L, 0, safetensors_bytes(c))
    out["clip_g"] = seed(CLIP_G, OVERRIDE, safetensors_bytes(state(clip(True))))
    out["t5"] = seed(T5, 0, safetensors_bytes(state(t5(), torch.bfloat16)))
    out["qwen3"] = seed(LLM, 0, safetensors_bytes(state(qwen3())))
    out["gemma3"] = seed(LLM, 0, safetensors_bytes(state(gemma3(), torch.bfloat16)))
    out["gemma3_gguf"] = seed(LLM, 0, gguf_llm("gemma3"))
    out["gemma2_gguf"] = seed(LLM, 0, gguf_llm("gemma2"))
    out["qwen3_gguf"] = seed(LLM, MMAP, gguf_llm("qwen3"))
    # The single file of an SD 1.x-style model set (original UNet names, the
    # text encoder and VAE under their role prefixes), and the same with an
    # EMA copy of the UNet and training state beside it.
    single = sd1_single_file(u, c, v)
    out["sd1_single_file"] = seed(MAIN, 0, safetensors_bytes(single))
    out["sd1_single_file_q8"] = seed(MAIN, OVERRIDE | Q8, safetensors_bytes(single))
    ema = dict(single)
    ema.update({"model_ema." + k[len("model."):].replace(".", ""): x.clone()
                for k, x in single.items() if k.startswith("model.diffusion_model.")})
    ema["model_ema.decay"] = torch.tensor(0.999)
    ema["model_ema.num_updates"] = torch.tensor(10, dtype=torch.int32)
    ema["optimizer_states.0.step"] = torch.tensor(10, dtype=torch.int64)
    out["sd1_single_file_ema"] = seed(MAIN, 0, safetensors_bytes(ema))
    out["sd1_single_file_torch"] = seed(MAIN, MMAP, torch_bytes({"state_dict": single, "global_step": 10}))
    return out


def sharded(model, role, flags, **save):
    """The model saved in shards by its own save_pretrained; the index's
    weight map renamed to the shard names the harness writes."""
    with tempfile.TemporaryDirectory() as tmp:
        model.save_pretrained(tmp, max_shard_size="4KB", **save)
        index_name = next(n for n in os.listdir(tmp) if n.endswith(".index.json"))
        with open(os.path.join(tmp, index_name)) as f:
            index = json.load(f)
        shards = sorted(set(index["weight_map"].values()))
        n = len(shards)
        names = {s: "model-%05d-of-%05d.safetensors" % (i + 1, n) for i, s in enumerate(shards)}
        index["weight_map"] = {k: names[s] for k, s in index["weight_map"].items()}
        files = [json.dumps(index).encode()]
        for s in shards:
            with open(os.path.join(tmp, s), "rb") as f:
                files.append(f.read())
    return seed(role, flags, *files)


def sharded_seeds():
    return {
        "flux": sharded(flux().to(torch.float16), DIFFUSION, 0),
        "t5": sharded(t5(), T5, MMAP),
        "qwen3": sharded(qwen3().to(torch.bfloat16), LLM, 0),
    }


def peft_lora(model, targets, rank=2):
    from peft import LoraConfig
    from peft.utils import get_peft_model_state_dict
    model.add_adapter(LoraConfig(r=rank, lora_alpha=2 * rank, target_modules=targets, init_lora_weights=False))
    return get_peft_model_state_dict(model), model.peft_config["default"].to_dict()


def pipeline_lora(pipeline_class, **layers):
    """A LoRA file as a diffusers pipeline's save_lora_weights writes it."""
    with tempfile.TemporaryDirectory() as tmp:
        pipeline_class.save_lora_weights(tmp, **layers)
        with open(os.path.join(tmp, "pytorch_lora_weights.safetensors"), "rb") as f:
            return f.read()


def kohya_pairs(prefix, layers, rank=2):
    """Low-rank pairs with their alphas under a trainer's underscore names;
    layers: name -> (out, in)."""
    torch.manual_seed(2)
    sd = {}
    for name, (n_out, n_in) in layers.items():
        sd[prefix + name + ".lora_down.weight"] = (torch.randn(rank, n_in) * 0.1).to(torch.float16)
        sd[prefix + name + ".lora_up.weight"] = (torch.randn(n_out, rank) * 0.1).to(torch.float16)
        sd[prefix + name + ".alpha"] = torch.tensor(float(rank))
    return sd


def lycoris_file(model, algo, **kwargs):
    from lycoris import create_lycoris
    torch.manual_seed(1)
    net = create_lycoris(model, 1.0, linear_dim=2, linear_alpha=1, algo=algo, **kwargs)
    net.apply_to()
    with torch.no_grad():
        for p in net.parameters():
            p.copy_(torch.randn_like(p) * 0.1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "lycoris.safetensors")
        net.save_weights(path, torch.float32, {})
        with open(path, "rb") as f:
            return f.read()


def lora_seeds():
    from diffusers import FluxPipeline, StableDiffusionPipeline
    from diffusers.utils import convert_state_dict_to_kohya
    out = {}
    f_model = flux()
    f_file = safetensors_bytes(state(f_model))
    f_lora, f_meta = peft_lora(f_model, ["to_q", "to_k", "to_v", "add_q_proj", "to_out.0", "proj_mlp"])
    out["flux_peft"] = seed(DIFFUSION, 0, f_file, pipeline_lora(
        FluxPipeline, transformer_lora_layers=f_lora, transformer_lora_adapter_metadata=f_meta))
    out["flux_peft_high_noise"] = seed(DIFFUSION, HIGH_NOISE | OVERRIDE | Q8, f_file, pipeline_lora(
        FluxPipeline, transformer_lora_layers=f_lora))
    # An SD 1.x-style single file and adapters of its UNet and text encoder.
    u_model, c_model = unet(), clip(False)
    sd1 = safetensors_bytes(sd1_single_file(state(u_model), state(c_model, torch.float32), state(vae())))
    u_lora, _ = peft_lora(u_model, ["to_q", "to_k", "to_v", "to_out.0", "conv1", "proj_in", "time_emb_proj"])
    c_lora, _ = peft_lora(c_model, ["q_proj", "k_proj", "v_proj", "out_proj", "fc1"])
    out["sd1_peft"] = seed(MAIN, 0, sd1, pipeline_lora(StableDiffusionPipeline, unet_lora_layers=u_lora,
                                                       text_encoder_lora_layers=c_lora))
    kohya = convert_state_dict_to_kohya({"unet." + k: v for k, v in u_lora.items()})
    kohya.update(convert_state_dict_to_kohya({"text_encoder." + k: v for k, v in c_lora.items()}))
    out["sd1_kohya_torch"] = seed(MAIN, OVERRIDE, sd1, torch_bytes(kohya))
    out["sd1_kohya_gguf"] = seed(MAIN, 0, sd1, gguf_bytes({k: v.float().numpy() for k, v in kohya.items()}))
    for algo, kwargs in (("locon", {}), ("loha", {}), ("lokr", {"factor": 2}), ("full", {})):
        out["sd1_lycoris_" + algo] = seed(MAIN, OVERRIDE | Q8 if algo == "loha" else 0, sd1,
                                          lycoris_file(unet(), algo, **kwargs))
    g_model = clip(True)
    g_file = safetensors_bytes(state(g_model))
    out["clip_g_lycoris"] = seed(CLIP_G, 0, g_file, lycoris_file(g_model, "locon"))
    # The tiny Flux transformer under a trainer's names of the original
    # layout (fused q/k/v, the single blocks' fused first layer).
    flux_layers = {"double_blocks_0_img_attn_qkv": (96, 32), "double_blocks_0_img_attn_proj": (32, 32),
                   "double_blocks_0_txt_attn_qkv": (96, 32), "double_blocks_0_img_mlp_0": (128, 32),
                   "double_blocks_0_txt_mlp_2": (32, 128), "double_blocks_0_img_mod_lin": (192, 32),
                   "single_blocks_0_linear1": (224, 32), "single_blocks_0_linear2": (32, 160),
                   "single_blocks_0_modulation_lin": (96, 32), "final_layer_linear": (4, 32)}
    out["flux_kohya"] = seed(DIFFUSION, 0, f_file, safetensors_bytes(kohya_pairs("lora_unet_", flux_layers)))
    from diffusers import StableDiffusion3Pipeline
    s_model = sd3()
    s_file = safetensors_bytes(state(s_model))
    s_lora, _ = peft_lora(s_model, ["to_q", "to_k", "to_v", "to_out.0", "add_q_proj", "add_k_proj", "proj_out"])
    out["sd3_peft"] = seed(DIFFUSION, 0, s_file, pipeline_lora(StableDiffusion3Pipeline, transformer_lora_layers=s_lora))
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    root = sys.argv[1]
    roles = role_seeds()
    files = {name: data[2:] for name, data in roles.items()}
    for corpus, seeds in (("role", roles), ("sharded", sharded_seeds()), ("lora", lora_seeds()), ("files", files)):
        os.makedirs(os.path.join(root, corpus), exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(root, corpus, name), "wb") as f:
                f.write(data)
        sizes = sorted(len(d) for d in seeds.values())
        print("%s: %d seeds, %d to %d bytes" % (corpus, len(seeds), sizes[0], sizes[-1]))


if __name__ == "__main__":
    main()
