# The configuration and runtime transactions under several threads (gates, change list, dispatch), run once
# more as one CTest entry labelled "tsan" so the ThreadSanitizer pass picks them up.
add_test(NAME db_cnf_threads COMMAND test_db "--gtest_filter=CnfThreads.*")
set_tests_properties(db_cnf_threads PROPERTIES LABELS "common/db;tsan")
# The engine's own threaded cases: concurrent inserts, a writer waiting on another thread's transaction.
add_test(NAME db_sql_threads COMMAND test_db "--gtest_filter=SqlThreads.*:SqlThreads/*:SqlDurability.LockOfAnotherConnection*")
set_tests_properties(db_sql_threads PROPERTIES LABELS "common/db;tsan")
# Reads through config.db's read connection next to another thread's open transaction.
add_test(NAME db_cnf_read_threads COMMAND test_db "--gtest_filter=CnfReadThreads.*")
set_tests_properties(db_cnf_read_threads PROPERTIES LABELS "common/db;tsan")
