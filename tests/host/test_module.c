/* A tiny run-time loaded module for the library-loading tests. Built twice:
   as the module the tests expect (42) and as a planted look-alike that
   answers KIV_TEST_ANSWER, so that a run shows which of the two was loaded. */
#ifndef KIV_TEST_ANSWER
#define KIV_TEST_ANSWER 42
#endif
__attribute__((visibility("default"))) int KivTestModuleAnswer(void) { return KIV_TEST_ANSWER; }
