// The sanitizers' settings for the test programs of a sanitizer build
// (ZEPHRIN_SANITIZE), built in so that they hold however a test is started
// (CTest, the test program itself, a debugger). Settings in the environment
// (ASAN_OPTIONS, TSAN_OPTIONS, UBSAN_OPTIONS) still come on top.
//
// The first report ends the test program, so it fails its test. Suppressions
// name third-party libraries only, each with its reason.

#define ZEPHRIN_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

ZEPHRIN_SANITIZER_HOOK const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1";
}

ZEPHRIN_SANITIZER_HOOK const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

ZEPHRIN_SANITIZER_HOOK const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

ZEPHRIN_SANITIZER_HOOK const char* __tsan_default_suppressions() {
  return
      // Debian builds cpp-httplib (the tests' loopback servers) as a shared
      // library without ThreadSanitizer: the hand-over of a connection to a
      // worker of its thread pool is invisible, and its buffers look raced.
      // Nothing of this program is on these stacks.
      "race:libcpp-httplib.so\n";
}
