// The host layer: every public header of libkivutils.
#pragma once

#include <kiv/any.h>
#include <kiv/com.h>
#include <kiv/encoding.h>
#include <kiv/functional.h>
#include <kiv/library.h>
#include <kiv/refcount.h>
#include <kiv/regex.h>
#include <kiv/stream.h>
#include <kiv/string.h>
#include <kiv/systemio.h>
#include <kiv/time.h>
