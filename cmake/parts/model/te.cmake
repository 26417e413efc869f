# Text encoders.
qd_add_library(qd_te
  SOURCES
    src/model/te/clip.cpp
    src/model/te/siglip_vision.cpp
    src/model/te/t5.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend)

qd_add_test(test_clip
  SOURCES
    tests/clip/test_clip.cpp
  DEPS qd_te qd_test_model
  LABELS te)

qd_add_test(test_t5
  SOURCES
    tests/t5/test_t5.cpp
  DEPS qd_te qd_test_model
  LABELS te)

qd_add_test(test_clip_vision
  SOURCES
    tests/clip_vision/test_clip_vision.cpp
  DEPS qd_te qd_test_model
  LABELS te)

# The vision tower as context setup makes it, from files of each layout.
qd_add_test(test_clip_vision_files
  SOURCES
    tests/clip_vision/test_clip_vision_files.cpp
  DEPS qd_context qd_te qd_test_model qd_loader qd_model_io
  LABELS te)

qd_add_test(test_t5_files
  SOURCES
    tests/t5/test_t5_files.cpp
  DEPS qd_te qd_test_model qd_loader qd_model_io
  LABELS te)

# T5-XXL-width encoder and ViT-H vision tower timings (random weights); run
# next to PyTorch by tools/bench/bench_torch_t5.py.
qd_add_bench(bench_t5
  SOURCES bench/bench_t5.cpp
  DEPS qd_te qd_model_io)

# The SigLIP vision tower (HunyuanVideo's image features).
qd_add_test(test_siglip_vision
  SOURCES
    tests/siglip/test_siglip_vision.cpp
  DEPS qd_te qd_test_model
  LABELS te siglip)
