# E-mail module: the tests that run the e-mail thread, the main loop's drain and
# a producer thread against the SMTP test peers, once more under
# ThreadSanitizer (only in that build, so the other runs do not repeat them).
if(QX_TSAN)
  add_test(NAME server_email_threads COMMAND test_sched "--gtest_filter=EmailModule.*:EmailSmtp.*")
  set_tests_properties(server_email_threads PROPERTIES LABELS "server/scheduler;tsan" TIMEOUT 600)
endif()

# Scheduler: its thread against the virtual clock, the ticking network thread
# and the SMTP test peers, once more under ThreadSanitizer.
if(QX_TSAN)
  add_test(NAME server_scheduler_threads COMMAND test_sched "--gtest_filter=Scheduler*")
  set_tests_properties(server_scheduler_threads PROPERTIES LABELS "server/scheduler;tsan" TIMEOUT 600)
endif()

# Reports: the one that goes through the e-mail thread to the SMTP test peer, once more under ThreadSanitizer.
if(QX_TSAN)
  add_test(NAME server_report_threads COMMAND test_sched "--gtest_filter=ReportSmtp.*")
  set_tests_properties(server_report_threads PROPERTIES LABELS "server/scheduler;tsan" TIMEOUT 600)
endif()
