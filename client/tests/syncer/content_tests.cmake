find_package(SQLite3 REQUIRED)

kelvo_test(NAME syncer_content_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/edits_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/markdown_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/html_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/content_sync_test.cpp
  DEPS kelvo_syncer_content kelvo_test_support SQLite::SQLite3)

# The first fetch of the manifest through the real API client needs the stand-in service,
# which is added after the client; its target is resolved at generation.
target_sources(syncer_content_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/content_sync_service_test.cpp)
target_link_libraries(syncer_content_tests PRIVATE kelvo_api kelvo_standin kelvo_test_standin_session)
