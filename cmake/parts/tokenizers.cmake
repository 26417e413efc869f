# Tokenizers, with the published vocabularies compiled in. The texts come from
# .deps/vocab (tools/setup/fetch-vocab.sh) and are checked against tools/setup/vocab.lock;
# they are pulled into one object file with the assembler's .incbin, which
# costs next to nothing at compile time.
set(QD_VOCAB_DIR "${CMAKE_SOURCE_DIR}/.deps/vocab" CACHE PATH "directory of the tokenizer data")
set(QD_TOK_GEN "${CMAKE_BINARY_DIR}/generated/tokenizers")
file(MAKE_DIRECTORY "${QD_TOK_GEN}")

# Locked hashes of the derived texts.
file(STRINGS "${CMAKE_SOURCE_DIR}/tools/setup/vocab.lock" _qd_lock REGEX "^out ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/setup/vocab.lock")

function(qd_vocab_file out_var name)
  set(path "${QD_VOCAB_DIR}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "tokenizer data '${name}' is missing from ${QD_VOCAB_DIR}: run tools/setup/fetch-vocab.sh")
  endif()
  set(want "")
  foreach(line ${_qd_lock})
    if(line MATCHES "^out ${name} ([0-9a-f]+)$")
      set(want "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(want STREQUAL "")
    message(FATAL_ERROR "tokenizer data '${name}' has no hash in tools/setup/vocab.lock")
  endif()
  file(SHA256 "${path}" got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "tokenizer data '${path}' has sha256 ${got}, tools/setup/vocab.lock wants ${want}: run tools/setup/fetch-vocab.sh --force")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# Unicode letter table -> C++ initialiser rows.
qd_vocab_file(_qd_letters unicode_letters.txt)
file(STRINGS "${_qd_letters}" _qd_letter_lines REGEX "^0x")
set(_qd_inc "// generated from ${_qd_letters}\n")
foreach(line ${_qd_letter_lines})
  string(REPLACE " " ", " row "${line}")
  string(APPEND _qd_inc "{${row}},\n")
endforeach()
file(CONFIGURE OUTPUT "${QD_TOK_GEN}/unicode_letters.inc" CONTENT "${_qd_inc}" @ONLY)

# Classes, NFC and lower-case tables of the word splits and normalisers.
qd_vocab_file(_qd_unicode_tables unicode_tables.inc)
configure_file("${_qd_unicode_tables}" "${QD_TOK_GEN}/unicode_tables.inc" COPYONLY)
# Grapheme cluster classes (first, last, class letter) for the T5 normaliser.
qd_vocab_file(_qd_graphemes unicode_graphemes.txt)
file(STRINGS "${_qd_graphemes}" _qd_grapheme_lines REGEX "^0x")
set(_qd_inc "// generated from ${_qd_graphemes}\n")
foreach(line ${_qd_grapheme_lines})
  string(REGEX REPLACE "^(0x[0-9A-F]+) (0x[0-9A-F]+) ([A-Z])$" "{\\1, \\2, '\\3'}," row "${line}")
  string(APPEND _qd_inc "${row}\n")
endforeach()
file(CONFIGURE OUTPUT "${QD_TOK_GEN}/unicode_graphemes.inc" CONTENT "${_qd_inc}" @ONLY)

# Embedded texts: symbol name and file.
set(_qd_texts
  clip_merges_utf8_c_str clip_merges.txt
  qwen2_merges_utf8_c_str qwen2_merges.txt
  mistral_merges_utf8_c_str mistral_merges.txt
  mistral_vocab_json_utf8_c_str mistral_vocab.json
  gemma_merges_utf8_c_str gemma_merges.txt
  gemma_vocab_json_utf8_c_str gemma_vocab.json
  gemma2_merges_utf8_c_str gemma2_merges.txt
  gemma2_vocab_json_utf8_c_str gemma2_vocab.json
  gpt_oss_merges_utf8_c_str gpt_oss_merges.txt
  gpt_oss_vocab_json_utf8_c_str gpt_oss_vocab.json
  t5_tokenizer_json_str t5_tokenizer.json
  umt5_tokenizer_json_str umt5_tokenizer.json)

set(_qd_asm "")
set(_qd_vocab_deps "")
# PE/COFF (Windows) has neither symbol visibility nor symbol types; there the
# symbols stay inside the DLL because only marked functions are exported.
if(WIN32)
  set(_qd_section ".section .rdata,\\\"dr\\\"")
  set(_qd_section_end ".text")
  set(_qd_hide "")
  set(_qd_type "")
else()
  set(_qd_section ".section .rodata")
  set(_qd_section_end ".previous")
  set(_qd_hide ".hidden SYM\\n")
  set(_qd_type ".type SYM, @object\\n")
endif()
macro(_qd_emit sym path)
  string(REPLACE "SYM" "${sym}" _qd_attr "${_qd_hide}${_qd_type}")
  string(REPLACE "SYM" "${sym}_end" _qd_attr_end "${_qd_hide}")
  string(APPEND _qd_asm
    "    \".balign 16\\n\"\n"
    "    \".globl ${sym}\\n${_qd_attr}\"\n"
    "    \"${sym}:\\n\"\n")
  if(NOT "${path}" STREQUAL "")
    string(REPLACE "\\" "\\\\\\\\" _p "${path}")
    string(REPLACE "\"" "\\\\\\\"" _p "${_p}")
    string(APPEND _qd_asm "    \".incbin \\\"${_p}\\\"\\n\"\n")
    list(APPEND _qd_vocab_deps "${path}")
  endif()
  string(APPEND _qd_asm
    "    \".globl ${sym}_end\\n${_qd_attr_end}\"\n"
    "    \"${sym}_end:\\n\"\n"
    "    \".byte 0\\n\"\n")
endmacro()
list(LENGTH _qd_texts _n)
math(EXPR _last "${_n} - 1")
foreach(i RANGE 0 ${_last} 2)
  math(EXPR j "${i} + 1")
  list(GET _qd_texts ${i} sym)
  list(GET _qd_texts ${j} name)
  qd_vocab_file(path ${name})
  _qd_emit(${sym} "${path}")
endforeach()
file(CONFIGURE OUTPUT "${QD_TOK_GEN}/vocab_data.cpp" CONTENT
"// generated: tokenizer texts pulled in with .incbin, each followed by a zero byte
__asm__(
    \"@_qd_section@\\n\"
${_qd_asm}    \"@_qd_section_end@\\n\");
" @ONLY)
set_source_files_properties("${QD_TOK_GEN}/vocab_data.cpp" PROPERTIES OBJECT_DEPENDS "${_qd_vocab_deps}")
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/tokenizers/tokenize_util.cpp" PROPERTIES
  OBJECT_DEPENDS "${QD_TOK_GEN}/unicode_letters.inc;${QD_TOK_GEN}/unicode_tables.inc")
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/tokenizers/t5_unigram_tokenizer.cpp" PROPERTIES
  OBJECT_DEPENDS "${QD_TOK_GEN}/unicode_graphemes.inc")

qd_add_library(qd_tokenizers
  SOURCES
    src/tokenizers/tokenize_util.cpp
    src/tokenizers/tokenizer.cpp
    src/tokenizers/vocab.cpp
    src/tokenizers/added_tokens.cpp
    src/tokenizers/bpe_tokenizer.cpp
    src/tokenizers/clip_tokenizer.cpp
    src/tokenizers/qwen2_tokenizer.cpp
    src/tokenizers/mistral_tokenizer.cpp
    src/tokenizers/gemma_tokenizer.cpp
    src/tokenizers/gpt_oss_tokenizer.cpp
    src/tokenizers/t5_unigram_tokenizer.cpp
    ${QD_TOK_GEN}/vocab_data.cpp
  DEPS qd_util nlohmann_json::nlohmann_json)

qd_add_test(test_tokenizers
  SOURCES
    tests/tokenizers/test_tokenize_util.cpp
    tests/tokenizers/test_tokenizer_base.cpp
    tests/tokenizers/test_bpe.cpp
    tests/tokenizers/test_families.cpp
    tests/tokenizers/test_unigram.cpp
    tests/tokenizers/test_reference_ids.cpp
    tests/tokenizers/test_published_ids_sp.cpp
  DEPS qd_tokenizers
  LABELS tokenizers)
if(TARGET test_tokenizers)
  # the tests compare the accessors with the files and read the unigram stand-in
  # (a definition of the sources that read them: the program's other objects
  # then name no folder of the checkout and are found in the compiler cache
  # from any checkout)
  set_source_files_properties(tests/tokenizers/test_families.cpp tests/tokenizers/test_unigram.cpp
    tests/tokenizers/test_published_ids_sp.cpp PROPERTIES COMPILE_DEFINITIONS QD_VOCAB_DIR="${QD_VOCAB_DIR}")
endif()

qd_add_bench(bench_tokenizers
  SOURCES bench/bench_tokenizers.cpp
  DEPS qd_tokenizers)
if(TARGET bench_tokenizers)
  target_compile_definitions(bench_tokenizers PRIVATE QD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# Published latent preview fits (the rows from the third on of the preview
# colour tables), fetched and checked like the vocabularies.
qd_vocab_file(_qd_latent_rgb latent_rgb_rows.inc)
set(QD_LATENT_RGB_GEN "${CMAKE_BINARY_DIR}/generated/latent_rgb")
configure_file("${_qd_latent_rgb}" "${QD_LATENT_RGB_GEN}/latent_rgb_rows.inc" COPYONLY)
if(TARGET qd_pipeline)
  target_include_directories(qd_pipeline PRIVATE "${QD_LATENT_RGB_GEN}")
endif()
