# User sessions. The pure pieces need nothing; the real sessions run as root, each test process
# in a mount namespace of its own (its own /etc/passwd and /etc/group with a test account, tmpfs
# over /usr/local/bin and /usr/local/sbin), with PAM through pam_wrapper and the test module.
# The session program is a probe that records its environment, identity and descriptors.

add_executable(kelpdm_session_probe ${CMAKE_CURRENT_LIST_DIR}/session_probe.cpp)
target_link_libraries(kelpdm_session_probe PRIVATE PkgConfig::XCB)

add_executable(kelpdmd_session_tests ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp)
target_link_libraries(kelpdmd_session_tests PRIVATE kelpdmd_core kelpdm_test_support
                      kelpdm_pam_wrapped_main)
target_compile_definitions(kelpdmd_session_tests PRIVATE
  KELPDM_SESSION_PROBE="$<TARGET_FILE:kelpdm_session_probe>"
  KELPDM_SESSION_WRAPPER="${PROJECT_SOURCE_DIR}/data/kelp-session.sh")
add_dependencies(kelpdmd_session_tests kelpdm_session_probe)

if(NOT PAM_WRAPPER_LIBRARY)
  gtest_discover_tests(kelpdmd_session_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  return()
endif()

# One service for every session test; the module traces into the file that the test names in
# KELPDM_TEST_PAM_TRACE, which the session's processes inherit from the test.
foreach(case "kelpdm-session|" "kelpdm-session-refused|session_rc=14")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 service)
  list(GET parts 1 extra)
  set(args "user=kelpsess password=s3cret trace_env=KELPDM_TEST_PAM_TRACE ${extra}")
  file(GENERATE OUTPUT ${kelpdm_pam_services}/${service} CONTENT
"auth     required ${kelpdm_pam_module} ${args}
account  required ${kelpdm_pam_module} ${args}
session  required ${kelpdm_pam_module} ${args}
")
endforeach()
add_dependencies(kelpdmd_session_tests kelpdm_test_pam)

gtest_add_tests(TARGET kelpdmd_session_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  TEST_LIST kelpdm_session_test_list)
set_tests_properties(${kelpdm_session_test_list} PROPERTIES ENVIRONMENT "${kelpdm_pam_env}"
  RESOURCE_LOCK pam_wrapper)
# The terminal tests hand a real terminal to the test account for a moment.
set_tests_properties(SessionRun.WaylandTakesTheTerminal TerminalReset.LeavesTheTerminalRootsWhateverItsOwnerDidToIt
  PROPERTIES RESOURCE_LOCK "pam_wrapper;session_tty")
