// LeakSanitizer asks for its defaults before main: GTK, GLib and fontconfig
// keep caches until the process ends, which are no leaks of ours.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" NORVANE_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

// ThreadSanitizer: GLib and fontconfig run threads of their own inside the
// uninstrumented libraries (the GDBus worker, font cache loading); races it
// sees there are between their own threads, not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libfontconfig.so.1\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "race:libfontconfig.so.1\n"
         "race:libglib-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgtk-3.so.0\n"
         "race:libgdk-3.so.0\n"
         "race:libpango-1.0.so.0\n"
         "race:libcairo.so.2\n";
}
