// Symbol export of libkivutils: the library is built with hidden visibility,
// and only what is marked KIV_API is part of its interface.
#pragma once

#define KIV_API __attribute__((visibility("default")))
