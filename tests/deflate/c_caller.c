/* A caller written in C: the header must compile as C, and the engine and
 * a callback stream must work from there. Returns 1 when all went well. */
#include <quarn/deflate.h>

#include <string.h>

struct Io {
  unsigned char in[4096], out[4096];
  uint32_t inSize, inPos, outSize;
};

static uint32_t Put(void* user, const void* data, uint32_t size) {
  struct Io* io = (struct Io*)user;
  if (size > sizeof io->out - io->outSize) return 0;
  memcpy(io->out + io->outSize, data, size);
  io->outSize += size;
  return 1;
}

static uint32_t Get(void* user, void* data, uint32_t size) {
  struct Io* io = (struct Io*)user;
  uint32_t n = io->inSize - io->inPos;
  if (n > size) n = size;
  memcpy(data, io->in + io->inPos, n);
  io->inPos += n;
  return n;
}

/* What was written becomes what is read next. */
static void Turn(struct Io* io) {
  memcpy(io->in, io->out, io->outSize);
  io->inSize = io->outSize;
  io->inPos = 0;
  io->outSize = 0;
}

int CCallerRoundTrip(void) {
  static const char text[] = "a caller in C compresses this line, this line, this line";
  static struct Io io;
  char back[sizeof text];
  CMP_CompStats stats;
  CMP_Engine* e = CMP_Construct(Get, Put, &io);
  int ok = e != NULL;
  ok = ok && CMP_BeginCompress(e, 9) == 1;
  ok = ok && CMP_Compress(e, text, sizeof text) == 1;
  ok = ok && CMP_EndCompress(e) == 1;
  CMP_GetCompStats(e, &stats);
  ok = ok && stats.totalIn == sizeof text && stats.totalOut == io.outSize;
  Turn(&io);
  ok = ok && CMP_BeginDecompress(e) == 1;
  ok = ok && CMP_Decompress(e, back, sizeof back) == sizeof back;
  ok = ok && CMP_EndDecompress(e) == 1;
  CMP_Destruct(e);
  ok = ok && memcmp(back, text, sizeof text) == 0;

  io.inPos = 0;
  ok = ok && HBZDecompressPNG(Get, Put, 10, &io) == 1;
  ok = ok && io.outSize == sizeof text && memcmp(io.out, text, sizeof text) == 0;
  return ok;
}
