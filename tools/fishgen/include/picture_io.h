/*
 * picture_io.h - reading and writing picture files for the tools (JPEG, PNG, BMP).
 *
 * One small unit shared by fishgen, dewarp, their tests and the test camera. Pictures are
 * fishgen::Image (8-bit RGB, top row first). JPEG goes through libjpeg, PNG through
 * libpng, BMP (24 and 32 bits, bottom-up or top-down, uncompressed or BI_BITFIELDS with
 * the usual masks) is read and written by hand.
 *
 * Reading refuses pictures of more than 64 megapixels (e.g. 8192x8192) or with a side
 * beyond 65535, before anything is decompressed; a JPEG's size comes from its frame header
 * and libjpeg's working memory is capped to what such a picture needs. A file whose data
 * ends before the picture does is an error.
 *
 * Writing never leaves a half-written file under the target name: the picture is encoded
 * in memory, written to a temporary file in the target's folder and renamed over the
 * target only when everything went through. Errors come back as one line of text; no
 * function throws.
 */
#ifndef VCA_FISHGEN_PICTURE_IO_H
#define VCA_FISHGEN_PICTURE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fishgen.h"

namespace fishgen {

enum class PictureFormat { Unknown, Jpeg, Png, Bmp };

/* The format named by a file name's extension (.jpg, .jpeg, .png, .bmp; any case). */
PictureFormat formatFromName(const std::string& path);
/* The format recognised from the first bytes of a file. */
PictureFormat formatFromSignature(const uint8_t* data, size_t size);

struct EncodeOptions {
    int jpegQuality = 92; /* 1 ... 100 */
    bool jpegProgressive = false;
    int bmpBits = 24;     /* 24 or 32 */
};

bool decodePicture(const uint8_t* data, size_t size, Image* out, std::string* error);
bool encodePicture(const Image& image, PictureFormat format, std::vector<uint8_t>* out,
                   std::string* error, const EncodeOptions& options = {});

/* Reads a picture file, whatever its extension says (the content decides). */
bool readPicture(const std::string& path, Image* out, std::string* error);
/* Writes a picture in the format its extension names; atomically (see above). */
bool writePicture(const std::string& path, const Image& image, std::string* error,
                  const EncodeOptions& options = {});
/* Writes bytes to path through a temporary file in the same folder and a rename. */
bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error);

}  // namespace fishgen

#endif /* VCA_FISHGEN_PICTURE_IO_H */
