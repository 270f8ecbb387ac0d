// The JPEG 2000 functions of <quarn/jp2.h>: thin sequences of calls into the
// codec module loaded at run time (see lwf_jp2.h).
#include <quarn/jp2.h>
