/* A tiny run-time loaded module for the library-loading tests. Built twice:
   as the module the tests expect (42) and as a planted look-alike that
   answers KIV_TEST_ANSWER, so that a run shows which of the two was loaded. */
#ifndef KIV_TEST_ANSWER
#define KIV_TEST_ANSWER 42
#endif
#if defined(_WIN32)
#define KIV_TEST_EXPORT __declspec(dllexport)
#else
#define KIV_TEST_EXPORT __attribute__((visibility("default")))
#endif
KIV_TEST_EXPORT int KivTestModuleAnswer(void) { return KIV_TEST_ANSWER; }
