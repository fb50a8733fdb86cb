# Threaded foundation tests (events, critical sections, threads, concurrent
# logging and registry writes), run once more as one CTest entry labelled
# "tsan" so the ThreadSanitizer pass picks them up.
add_test(NAME common_foundation_threads
         COMMAND test_common "--gtest_filter=LibwrapEvent.*:LibwrapCs.*:LibwrapThread.*:Logger.Concurrent*:Logger.CloseWhile*:Registry.Concurrent*")
set_tests_properties(common_foundation_threads PROPERTIES LABELS "common;tsan")
