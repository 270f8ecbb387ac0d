/* The record shared by the fake codec module (fake_module.c) and the test
 * program that loads it through libquarn. The program defines jp2Fake and
 * exports it; the module, which keeps no state of its own (it is loaded and
 * unloaded by every bridge call), writes each call it gets into it and takes
 * its orders from it. */
#pragma once

#include <stdint.h>

#define JP2_FAKE_MAX_CALLS 64
#define JP2_FAKE_MAX_ARGS 8
#define JP2_FAKE_MAX_PROPS 16

typedef struct Jp2FakeCall {
  char function[40];
  int32_t argCount;
  uintptr_t args[JP2_FAKE_MAX_ARGS];
} Jp2FakeCall;

typedef struct Jp2FakeState {
  /* Orders. */
  int32_t failAt;   /* position (from 0) of the call that returns failWith; -1: none */
  int32_t failWith; /* nonzero */
  int32_t failedStartMakesHandle; /* a failing Start still hands out a coder */
  const char* lacking;            /* the function the module does not export; null: none */
  intptr_t decoderProps[JP2_FAKE_MAX_PROPS]; /* what GetProp reports, by number */
  uint32_t vertical, horizontal;             /* what GetResolution reports (even when failing) */

  /* Record. */
  int32_t callCount; /* all calls; the first JP2_FAKE_MAX_CALLS are in calls */
  Jp2FakeCall calls[JP2_FAKE_MAX_CALLS];
  void* lastHandle;       /* the coder or decoder Start made last */
  int32_t liveHandles;    /* made by Start, not yet freed by End */
  int32_t badHandles;     /* End on something Start did not make */
  int32_t dirtyBlocks;    /* blocks from the allocator that were not zero-filled */
  int32_t loads, unloads; /* the module's own constructor and destructor runs */
} Jp2FakeState;

#ifdef __cplusplus
extern "C" {
#endif
extern Jp2FakeState jp2Fake;
#ifdef __cplusplus
}
#endif
