// The sanitizers ask for their defaults before main. GTK, GLib, fontconfig
// and Pango keep caches until the process ends (no leaks of ours), and run
// helper threads of their own that ThreadSanitizer cannot see synchronise,
// since those libraries are not instrumented.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" NORVANE_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

extern "C" const char* __tsan_default_options() {
  return "suppressions=" NORVANE_TSAN_SUPPRESSIONS ":print_suppressions=0";
}
