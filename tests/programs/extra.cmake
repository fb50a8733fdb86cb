# The probe program that the service tests install and start, and the paths of both programs.
add_executable(qx_service_probe ${CMAKE_CURRENT_SOURCE_DIR}/programs/probe/service_probe.cpp)
target_link_libraries(qx_service_probe PRIVATE qx_common)
if(TARGET test_programs)
  add_dependencies(test_programs qx_service_probe QuorvexServer)
  target_compile_definitions(test_programs PRIVATE QX_PROBE_BIN="$<TARGET_FILE:qx_service_probe>"
                             QX_SERVER_BIN="$<TARGET_FILE:QuorvexServer>")
endif()

# The configuration tool, driven by its own tests.
if(TARGET test_programs)
  add_dependencies(test_programs QuorvexServerConfig)
  target_compile_definitions(test_programs PRIVATE QX_CONFIG_BIN="$<TARGET_FILE:QuorvexServerConfig>")
endif()

# The tool's service commands over the systemd back end run in the test process, with a fake
# systemctl from the foundation tests.
if(TARGET test_programs)
  target_sources(test_programs PRIVATE ${CMAKE_SOURCE_DIR}/pc_app/programs/server_config/cfgtool.cpp)
  target_include_directories(test_programs PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/common)
endif()
