# Generation extensions: the interface and the PhotoMaker and PuLID
# extensions built on it.
qd_add_library(qd_extensions
  SOURCES
    src/extensions/generation_extension.cpp
    src/extensions/builtin_extensions.cpp
    src/extensions/pulid_extension.cpp
    src/extensions/photomaker_extension.cpp
  DEPS qd_util qd_tensor qd_graph qd_loader qd_te qd_conditioning qd_identity)
