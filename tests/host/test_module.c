/* A tiny run-time loaded module for the library-loading tests. */
__attribute__((visibility("default"))) int KivTestModuleAnswer(void) { return 42; }
