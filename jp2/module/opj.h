// What the coder and the decoder share of OpenJPEG: owners of its objects,
// and a codec that says nothing.
#pragma once

#include <openjpeg.h>

namespace lwf {

struct ImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
struct CodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};

// OpenJPEG's messages go nowhere: the module prints nothing.
inline void Silence(opj_codec_t* codec) {
  const auto discard = [](const char*, void*) {};
  opj_set_info_handler(codec, discard, nullptr);
  opj_set_warning_handler(codec, discard, nullptr);
  opj_set_error_handler(codec, discard, nullptr);
}

}  // namespace lwf
