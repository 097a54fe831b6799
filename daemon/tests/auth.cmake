# The blocking pool, the authentication state and the PAM check. The PAM tests run our own test
# module through pam_wrapper, so no account and no system PAM configuration is involved.

add_executable(kelpdmd_blocking_tests ${CMAKE_CURRENT_LIST_DIR}/blocking_test.cpp)
target_link_libraries(kelpdmd_blocking_tests PRIVATE kelpdmd_core GTest::gtest_main GTest::gmock)
gtest_discover_tests(kelpdmd_blocking_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)

# The main of the test programs that run PAM through pam_wrapper: it waits until no other such
# program runs on the machine before it loads pam_wrapper (pam/pam_wrapper_lock.hpp says why).
add_library(kelpdm_pam_wrapped_main STATIC ${CMAKE_CURRENT_LIST_DIR}/pam/wrapped_main.cpp)
target_include_directories(kelpdm_pam_wrapped_main PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pam)
target_link_libraries(kelpdm_pam_wrapped_main PUBLIC GTest::gtest GTest::gmock)

find_library(PAM_WRAPPER_LIBRARY pam_wrapper)
if(NOT PAM_WRAPPER_LIBRARY)
  message(WARNING "libpam_wrapper not found (package libpam-wrapper): the PAM tests are not built")
  return()
endif()

add_library(kelpdm_test_pam MODULE ${CMAKE_CURRENT_LIST_DIR}/pam/kelpdm_test_pam.c)
set_target_properties(kelpdm_test_pam PROPERTIES PREFIX "" C_STANDARD 11)
target_link_libraries(kelpdm_test_pam PRIVATE ${PAM_LIBRARY})

# pam_wrapper copies the service files when the process starts, so they are fixed here, one
# service per behaviour of the test module.
set(kelpdm_pam_services ${CMAKE_CURRENT_BINARY_DIR}/pam-services)
set(kelpdm_pam_traces ${CMAKE_CURRENT_BINARY_DIR}/pam-traces)
file(MAKE_DIRECTORY ${kelpdm_pam_traces})
set(kelpdm_pam_module $<TARGET_FILE:kelpdm_test_pam>)
set(kelpdm_pam_cases
  "kelpdm-test|user=alice password=s3cret"
  "kelpdm-test-two-hidden|user=alice password=s3cret second_hidden"
  "kelpdm-test-radio|user=alice password=s3cret radio"
  "kelpdm-test-info|user=alice password=s3cret info=Welcome_aboard"
  "kelpdm-test-error|user=alice password=s3cret error=Account_locked"
  "kelpdm-test-error-utf8|user=alice password=s3cret error_hex=6261642dff2d62797465"
  "kelpdm-test-empty|user=alice password="
  "kelpdm-test-authinfo-unavail|user=alice password=s3cret auth_rc=9"
  "kelpdm-test-new-authtok|user=alice password=s3cret acct_rc=12 trace=${kelpdm_pam_traces}/new-authtok"
  "kelpdm-test-trace-ok|user=alice password=s3cret trace=${kelpdm_pam_traces}/ok"
  "kelpdm-test-trace-fail|user=alice password=s3cret trace=${kelpdm_pam_traces}/fail"
  "other|"
)
foreach(case ${kelpdm_pam_cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 service)
  list(GET parts 1 args)
  file(GENERATE OUTPUT ${kelpdm_pam_services}/${service} CONTENT
"auth     required ${kelpdm_pam_module} ${args}
account  required ${kelpdm_pam_module} ${args}
password required ${kelpdm_pam_module} ${args}
session  required ${kelpdm_pam_module} ${args}
")
endforeach()

add_executable(kelpdmd_auth_tests ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pam_wrapper_test.cpp)
target_link_libraries(kelpdmd_auth_tests PRIVATE kelpdmd_core kelpdm_test_support
                      kelpdm_pam_wrapped_main)
target_compile_definitions(kelpdmd_auth_tests PRIVATE
  KELPDM_TEST_PAM_TRACES="${kelpdm_pam_traces}")
add_dependencies(kelpdmd_auth_tests kelpdm_test_pam)

# The test program preloads the library itself once it holds the lock; ctest keeps these
# tests from waiting side by side for it.
set(kelpdm_pam_env "KELPDM_PAM_WRAPPER_PRELOAD=${PAM_WRAPPER_LIBRARY}" "PAM_WRAPPER=1"
  "PAM_WRAPPER_SERVICE_DIR=${kelpdm_pam_services}")
if(KELPDM_SANITIZE)
  # Deep binding breaks the sanitizer runtime; pam_wrapper 1.1.4 reads the variable under the
  # name UID_WRAPPER_DISABLE_DEEPBIND. The sanitizer runtime cannot be first in the preload
  # list here, which is harmless: the wrapper only redirects the PAM configuration.
  list(APPEND kelpdm_pam_env "PAM_WRAPPER_DISABLE_DEEPBIND=1" "UID_WRAPPER_DISABLE_DEEPBIND=1"
       "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
# Listed from the source at configure time: discovered tests cannot carry a list of variables.
gtest_add_tests(TARGET kelpdmd_auth_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pam_wrapper_test.cpp TEST_LIST kelpdm_auth_test_list)
set_tests_properties(${kelpdm_auth_test_list} PROPERTIES ENVIRONMENT "${kelpdm_pam_env}"
  RESOURCE_LOCK pam_wrapper)
