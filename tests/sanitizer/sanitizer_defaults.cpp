// Run-time settings of the sanitizer builds, linked into every test executable there, so that a
// test run straight from the build directory stops at its first report just as under CTest.
extern "C" {

const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:"
         "strict_string_checks=1:check_initialization_order=1";
}

const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

const char* __lsan_default_options() {
  return "suppressions=" ZELVARION_LSAN_SUPPRESSIONS;
}

const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" ZELVARION_TSAN_SUPPRESSIONS;
}

} // extern "C"
