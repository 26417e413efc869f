# Conditioners built on the T5 encoders (SD3, Flux, Chroma and Wan, MiniT2I).
qd_add_library(qd_t5_conditioning
  SOURCES
    src/conditioning/encoder_set.cpp
    src/conditioning/t5_conditioner.cpp
    src/conditioning/flux_conditioner.cpp
    src/conditioning/sd3_conditioner.cpp
  DEPS qd_conditioning qd_te qd_tokenizers qd_util qd_tensor)

qd_add_test(test_t5_conditioning
  SOURCES
    tests/conditioning/test_t5_conditioners.cpp
    tests/conditioning/test_flux_conditioner.cpp
    tests/conditioning/test_sd3_conditioner.cpp
  DEPS qd_t5_conditioning qd_test_model
  LABELS conditioning)
