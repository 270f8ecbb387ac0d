// Quarn: every public header of libquarn and of the host layer it builds on.
#pragma once

#include <kiv/kiv.h>

#include <quarn/codecs.h>
#include <quarn/deflate.h>
#include <quarn/jp2.h>
#include <quarn/jpeg.h>
#include <quarn/version.h>
#include <quarn/zipfile.h>
