# Tests of the sync engine against the stand-in over loopback HTTP.
kelvo_test(NAME syncer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/batching_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sync_pass_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sync_batch_test.cpp ${CMAKE_CURRENT_LIST_DIR}/structure_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/orphans_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/changes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/trigger_test.cpp
  DEPS kelvo_syncer kelvo_standin kelvo_test_standin_session SQLite::SQLite3
  TIMEOUT 300)
