// The programs that reach the keyring through libsecret take whole stacks of
// their allocations under AddressSanitizer. GLib and GIO are built without
// frame pointers, so the quick unwinding stops at g_malloc and a leak of
// theirs could only be suppressed for the whole of GLib, ours with it;
// whole stacks let scripts/lsan.supp name libsecret's function instead.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
