# Flux-family transformer.
qd_add_library(qd_flux
  SOURCES
    src/model/diffusion/flux/flux.cpp
    src/model/diffusion/flux/flux_pulid.cpp
    src/model/diffusion/flux/flux_radiance.cpp
    src/model/diffusion/flux/sefi_image.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_extensions)

qd_add_test(test_flux
  SOURCES
    tests/flux/test_flux.cpp
  DEPS qd_flux qd_test_model
  LABELS flux)

# Whole Flux and Chroma sets through new_sd_ctx and generate_image.
qd_add_test(test_flux_generate
  SOURCES
    tests/flux/test_flux_generate.cpp
  DEPS qd_pipeline qd_context qd_test_model qd_samplers qd_api
  LABELS flux)

# One Flux evaluation at the published width cut to a few blocks (random
# weights); run next to PyTorch by tools/bench/bench_torch_flux.py.
qd_add_bench(bench_flux
  SOURCES bench/bench_flux.cpp
  DEPS qd_flux qd_model_io qd_loader)

# Whole sets of the versions a language model conditions, against their
# diffusers pipelines.
qd_add_test(test_flux_llm_generate
  SOURCES
    tests/flux/test_flux_llm_generate.cpp
  DEPS qd_pipeline qd_context qd_test_model qd_samplers qd_api
  LABELS flux)
