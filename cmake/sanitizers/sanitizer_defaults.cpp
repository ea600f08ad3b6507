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
    return "suppressions=" TOVRA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

} // extern "C"
