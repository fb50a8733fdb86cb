# Data protocol: the TCP server on its own for the wire tests (pytest) and the
# load benchmark, and the labels that put the threaded tests into the
# ThreadSanitizer run.
add_executable(dp_test_server ${CMAKE_CURRENT_SOURCE_DIR}/server/dp/dp_tools/dp_test_server.cpp)
target_link_libraries(dp_test_server PRIVATE qx_server)
add_dependencies(test_dp dp_test_server)

# The pytest files are registered after this file is read; label them when the
# directory is done.
cmake_language(DEFER CALL set_tests_properties py_server/dp_test_dp_wire py_server/dp_test_tcp_connections
               py_server/dp_test_dp_tunnel py_server/dp_test_dp_cnf
               PROPERTIES LABELS "server/dp;python;tsan" TIMEOUT 600)

