# Forward sync of source edits: edit arithmetic, Markdown rendering, HTML patching.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
find_library(CMARK_GFM_LIB cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXTENSIONS_LIB cmark-gfm-extensions REQUIRED)

kelvo_library(NAME kelvo_syncer_content
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/edits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/markdown.cpp
    ${CMAKE_CURRENT_LIST_DIR}/html.cpp
    ${CMAKE_CURRENT_LIST_DIR}/patch.cpp
  DEPS kelvo_support kelvo_chunk_manifest
  PRIVATE_DEPS PkgConfig::GUMBO ${CMARK_GFM_EXTENSIONS_LIB} ${CMARK_GFM_LIB})
