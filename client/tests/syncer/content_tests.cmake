kelvo_test(NAME syncer_content_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/edits_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/markdown_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/html_test.cpp
  DEPS kelvo_syncer_content)
