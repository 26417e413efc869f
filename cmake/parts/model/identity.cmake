# Identity conditioning: the IP-Adapter image projection (its UNet
# cross-attention branch lives with the UNet).
qd_add_library(qd_identity
  SOURCES
    src/model/adapter/ip_adapter.cpp
  DEPS qd_util qd_tensor qd_graph qd_loader)

# The projection against diffusers' networks and the sizes it refuses.
qd_add_test(test_ip_adapter
  SOURCES
    tests/ip_adapter/test_ip_adapter.cpp
  DEPS qd_identity qd_test_model
  LABELS ip_adapter)

# Context setup with an adapter file (each layout, damaged files) and one
# whole request with an adapter image against the diffusers pipeline.
qd_add_test(test_ip_adapter_generate
  SOURCES
    tests/ip_adapter/test_ip_adapter_generate.cpp
  DEPS qd_pipeline qd_context qd_identity qd_te qd_test_model qd_samplers
  LABELS ip_adapter)

# PuLID: embedding loader, extension, identity cross-attention against the
# PyTorch transcription, and the Flux network's insertion points.
qd_add_test(test_pulid
  SOURCES
    tests/pulid/test_pulid.cpp
  DEPS qd_extensions qd_flux qd_test_model
  LABELS pulid)

# A Flux set with a PuLID weights file through new_sd_ctx and generate_image.
qd_add_test(test_pulid_generate
  SOURCES
    tests/pulid/test_pulid_generate.cpp
  DEPS qd_pipeline qd_context qd_extensions qd_flux qd_test_model qd_samplers
  LABELS pulid)

# The perceiver resampler at the published SDXL size; run next to diffusers
# by tools/bench/bench_torch_ip_adapter.py.
qd_add_bench(bench_ip_adapter
  SOURCES bench/bench_ip_adapter.cpp
  DEPS qd_identity)

# PhotoMaker: both ID encoders against the PyTorch transcription, refused
# inputs, published names, and the extension's per-request preparation.
qd_add_test(test_photomaker
  SOURCES
    tests/photomaker/test_photomaker.cpp
  DEPS qd_extensions qd_test_model
  LABELS photomaker)

# The tiny SD 1.x set with a PhotoMaker file through new_sd_ctx and
# generate_image: style strengths, the required LoRA, damaged files.
qd_add_test(test_photomaker_generate
  SOURCES
    tests/photomaker/test_photomaker_generate.cpp
  DEPS qd_pipeline qd_context qd_extensions qd_test_model qd_samplers
  LABELS photomaker)

# The PhotoMaker version 2 encoder at its published size; run next to the
# PyTorch transcription by tools/bench/bench_torch_photomaker.py.
qd_add_bench(bench_photomaker
  SOURCES bench/bench_photomaker.cpp
  DEPS qd_extensions)

# The adapter on the SDXL test set: requests with and without the image
# against diffusers' SDXL pipeline.
qd_add_test(test_ip_adapter_sdxl
  SOURCES
    tests/ip_adapter/test_ip_adapter_sdxl.cpp
  DEPS qd_pipeline qd_context qd_identity qd_te qd_test_model qd_samplers
  LABELS ip_adapter)

# Each adapter form (simple, plus, a second resampler geometry) from both
# file kinds on the SD 1.x and SDXL test sets, guided and unguided, against
# the diffusers pipelines.
qd_add_test(test_ip_adapter_forms
  SOURCES
    tests/ip_adapter/test_ip_adapter_forms.cpp
  DEPS qd_pipeline qd_context qd_identity qd_te qd_test_model qd_samplers
  LABELS ip_adapter)

# Both PhotoMaker versions on the SDXL test set (the 2048-wide conditioner
# the published encoders fuse into) through new_sd_ctx and generate_image.
qd_add_test(test_photomaker_sdxl
  SOURCES
    tests/photomaker/test_photomaker_sdxl.cpp
  DEPS qd_pipeline qd_context qd_extensions qd_test_model qd_samplers
  LABELS photomaker)
