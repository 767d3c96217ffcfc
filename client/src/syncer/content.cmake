# Forward sync of source edits: edit arithmetic, Markdown rendering, HTML patching, and the
# source cache they are measured against.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
find_library(CMARK_GFM_LIB cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXTENSIONS_LIB cmark-gfm-extensions REQUIRED)

kelvo_library(NAME kelvo_syncer_content
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/edits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/markdown.cpp
    ${CMAKE_CURRENT_LIST_DIR}/html.cpp
    ${CMAKE_CURRENT_LIST_DIR}/patch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/source_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/content_sync.cpp
  DEPS kelvo_support kelvo_chunk_manifest kelvo_indexer kelvo_path_utils
  PRIVATE_DEPS PkgConfig::GUMBO ${CMARK_GFM_EXTENSIONS_LIB} ${CMARK_GFM_LIB} OpenSSL::Crypto)
