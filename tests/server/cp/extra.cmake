# The lines layer's tests run a SIP thread (the fake phone's or the real one), so they run in the
# ThreadSanitizer pass as well; the one against sipp registrars shares the sipp lock of the phone tests.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/cp_lines_labels.cmake)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cp_lines_labels.cmake
     "foreach(t IN LISTS test_cp_TESTS)\n"
     "  if(t MATCHES \"^(LinesSippTest|CpSipp|CpSippMessage|OutgoingCallsSipp)\\\\.\")\n"
     "    set_tests_properties(\${t} PROPERTIES LABELS \"server/cp;tsan\" RESOURCE_LOCK sipp)\n"
     "  elseif(t MATCHES \"^(Lines(Events|Reg)?Test|CpmStart|RecordWriter)\\\\.\")\n"
     "    set_tests_properties(\${t} PROPERTIES LABELS \"server/cp;tsan\")\n"
     "  endif()\n"
     "endforeach()\n")
