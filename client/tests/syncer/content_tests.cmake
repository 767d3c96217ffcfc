find_package(SQLite3 REQUIRED)

kelvo_test(NAME syncer_content_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/edits_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/markdown_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/html_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/content_sync_test.cpp
  DEPS kelvo_syncer_content SQLite::SQLite3)
