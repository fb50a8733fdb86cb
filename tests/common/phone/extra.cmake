# The second phone of the two-phone tests, and the labels of the threaded phone tests.
add_executable(phone_peer ${CMAKE_CURRENT_SOURCE_DIR}/common/phone/peer/phone_peer.cpp)
target_link_libraries(phone_peer PRIVATE qx_phone)
add_dependencies(test_phone phone_peer)
target_compile_definitions(test_phone PRIVATE QX_PHONE_PEER="$<TARGET_FILE:phone_peer>")
# Every phone test starts the SIP thread, so all of them run in the ThreadSanitizer pass as well.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/phone_tsan_labels.cmake)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/phone_tsan_labels.cmake
     "foreach(t IN LISTS test_phone_TESTS)\n  set_tests_properties(\${t} PROPERTIES LABELS \"common/phone;tsan\" RESOURCE_LOCK sipp)\nendforeach()\n")
