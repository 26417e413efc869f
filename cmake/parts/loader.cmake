# Model loading: the loader front end, version detection, weight-type rules,
# element conversion and tensor data loading.
qd_add_library(qd_loader
  SOURCES
    src/model_loader.cpp
    src/model_manager.cpp
  DEPS qd_util qd_model_io qd_names qd_backend PkgConfig::LIBZIP Threads::Threads)

qd_add_test(test_loader
  SOURCES
    tests/loader/test_conversion.cpp
    tests/loader/test_version.cpp
    tests/loader/test_loading.cpp
    tests/loader/test_model_manager.cpp
  DEPS qd_loader
  LABELS loader)
