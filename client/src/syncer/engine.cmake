# The sync engine object, the sync pass and the handling of single changes.
kelvo_library(NAME kelvo_syncer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/syncer.cpp ${CMAKE_CURRENT_LIST_DIR}/steps.cpp
          ${CMAKE_CURRENT_LIST_DIR}/changes.cpp ${CMAKE_CURRENT_LIST_DIR}/local_files.cpp
          ${CMAKE_CURRENT_LIST_DIR}/build_trigger.cpp
  DEPS kelvo_syncer_content kelvo_api kelvo_indexer kelvo_schema kelvo_structure kelvo_path_utils kelvo_auth kelvo_support)
