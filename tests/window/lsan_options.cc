// LeakSanitizer asks for its defaults before main: GTK, GLib and fontconfig
// keep caches until the process ends, which are no leaks of ours.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" NORVANE_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
