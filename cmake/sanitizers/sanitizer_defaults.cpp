// Default options of the sanitizer runtimes for everything a sanitizer build makes.
// The runtimes call these before main(); ASAN_OPTIONS, UBSAN_OPTIONS and
// LSAN_OPTIONS in the environment still override them for one run.

extern "C" {

const char *__asan_default_options()
{
    // Leaks are found by LeakSanitizer at exit; reports name the file and line.
    return "detect_leaks=1:check_initialization_order=1:strict_init_order=1"
           ":detect_stack_use_after_return=1:halt_on_error=1";
}

const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

// The leak suppressions, one "leak:<pattern>" a line. Compiled in rather than read
// from a file of the checkout, so that no compile names the checkout's path. Only
// allocations made and kept by third-party libraries belong here, each with the
// reason it is not a leak of ours. A leak in our own code is mended, never listed.
const char *__lsan_default_suppressions()
{
    return "";
}

} // extern "C"
