# Data protocol: the TCP server on its own for the wire tests (pytest) and the
# load benchmark, and the labels that put the threaded tests into the
# ThreadSanitizer run.
add_executable(dp_test_server ${CMAKE_CURRENT_SOURCE_DIR}/server/dp_tools/dp_test_server.cpp)
target_link_libraries(dp_test_server PRIVATE qx_server)
add_dependencies(test_server dp_test_server)

# The pytest files are registered after this file is read; label them when the
# directory is done.
cmake_language(DEFER CALL set_tests_properties py_server_test_dp_wire py_server_test_tcp_connections
               py_server_test_dp_tunnel py_server_test_dp_cnf
               PROPERTIES LABELS "server;python;tsan" TIMEOUT 600)

# E-mail module: the tests that run the e-mail thread, the main loop's drain and
# a producer thread against the SMTP test peers, once more under
# ThreadSanitizer (only in that build, so the other runs do not repeat them).
if(QX_TSAN)
  add_test(NAME server_email_threads COMMAND test_server "--gtest_filter=EmailModule.*:EmailSmtp.*")
  set_tests_properties(server_email_threads PROPERTIES LABELS "server;tsan" TIMEOUT 600)
endif()

# Scheduler: its thread against the virtual clock, the ticking network thread
# and the SMTP test peers, once more under ThreadSanitizer.
if(QX_TSAN)
  add_test(NAME server_scheduler_threads COMMAND test_server "--gtest_filter=Scheduler*")
  set_tests_properties(server_scheduler_threads PROPERTIES LABELS "server;tsan" TIMEOUT 600)
endif()

# Reports: the one that goes through the e-mail thread to the SMTP test peer, once more under ThreadSanitizer.
if(QX_TSAN)
  add_test(NAME server_report_threads COMMAND test_server "--gtest_filter=ReportSmtp.*")
  set_tests_properties(server_report_threads PROPERTIES LABELS "server;tsan" TIMEOUT 600)
endif()
