/*
 * picture_io.cpp - JPEG (libjpeg), PNG (libpng) and BMP (by hand) in memory and on disk.
 *
 * Decoding checks every size before it allocates: a picture whose pixel count or byte size
 * does not fit the limits below is refused, never truncated. A JPEG's size is taken from
 * its frame header before anything is decompressed, and libjpeg's own allocations are
 * capped, so a small file that claims a huge picture costs neither memory nor time. Data
 * that ends before the picture does is an error, not a picture padded with grey.
 * libjpeg reports fatal errors
 * through a longjmp back into the decoding function; the function keeps no automatic
 * object with a destructor across that jump (pixels go straight into the caller's Image).
 * Files are written through a temporary file in the target's folder and a rename, so a
 * failure leaves the old file (or no file) under the target name.
 */
#include "picture_io.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace fishgen {
namespace {

// Largest picture accepted: each side at most 65535 (the BMP and JPEG limits are near it)
// and at most 2^26 pixels (64 megapixels, e.g. 8192x8192; 192 MiB of RGB).
constexpr uint64_t kMaxPixels = uint64_t(1) << 26;
// A decoded picture must pass both this side limit and kMaxPixels: 65535x1024 passes (67,107,840
// pixels, just under 2^26 = 67,108,864), while 65535x1025 is refused.
constexpr uint32_t kMaxDecodeSide = 65535;
// libjpeg's working memory: a progressive or multi-scan picture keeps the coefficients of
// every component (two bytes per sample, at most three full-size components for RGB
// output), plus row buffers and tables.
constexpr long kMaxJpegDecoderMemory = long(kMaxPixels * 3 * 2 + (uint64_t(32) << 20));
// Largest file readPicture loads into memory, 1 GiB. The check runs before each chunk is appended,
// so the byte buffer never grows past it.
constexpr size_t kMaxFileBytes = size_t(1) << 30;

// Stores the message only when the caller gave somewhere to keep it. It always returns false, so
// error paths can simply return fail(...).
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// The operands are 64-bit, so w * h cannot overflow even at 65535 x 65535 (about 4.3e9), and zero
// sides are refused. Example: 8192x8192 is exactly 2^26 pixels and passes, while 8193x8192 does
// not.
bool sizeAcceptable(uint64_t w, uint64_t h) {
    return w > 0 && h > 0 && w <= kMaxDecodeSide && h <= kMaxDecodeSide && w * h <= kMaxPixels;
}

// Returns false like fail, with the refused size in the message.
bool refuseSize(std::string* error, uint64_t w, uint64_t h) {
    return fail(error, "picture size " + std::to_string(w) + "x" + std::to_string(h) +
                           " is not supported (at most 64 megapixels, sides up to 65535)");
}

// The buffer is zero-filled. On failure, width and height are left as they were and rgb is empty,
// so a caller that has reset the Image keeps an empty one.
bool allocateImage(Image* img, uint32_t w, uint32_t h, std::string* error) {
    if (!sizeAcceptable(w, h)) return refuseSize(error, w, h);
    try {
        img->rgb.assign(size_t(w) * h * 3, 0);
    } catch (const std::bad_alloc&) {
        img->rgb.clear();
        return fail(error, "out of memory for a " + std::to_string(w) + "x" + std::to_string(h) +
                               " picture");
    }
    img->width = int(w);
    img->height = int(h);
    return true;
}

// Returns the text after the last dot, lower-cased, or nothing when that dot belongs to a folder
// name: "Shots/A.JPG" gives "jpg", "v1.2/picture" gives "", and "pic." gives "".
std::string lowerExtension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// ---- JPEG ----

struct JpegError {
    // Must stay the first member: libjpeg only knows cinfo->err, and jpegErrorExit casts that
    // pointer back to the whole JpegError.
    jpeg_error_mgr mgr;
    // Filled by setjmp in the function that set up the decoder or encoder, and only usable while
    // that function is still running.
    jmp_buf jump;
    // The formatted message, kept here so it is still available in the setjmp branch after the
    // jump.
    char text[JMSG_LENGTH_MAX];
};

// Installed as error_exit, which libjpeg expects never to return. The message is formatted while
// cinfo is still intact, then control goes back to the setjmp in decodeJpeg or encodeJpeg.
void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->text);
    longjmp(err->jump, 1);
}

// Used while encoding: every warning and trace message is dropped.
void jpegSilent(j_common_ptr, int) {}

// Warnings stay quiet, except those that say the data ended before the picture did (the
// file, or a scan's data before its last block): libjpeg would pad the rest with grey and
// call it a success.
void jpegDecodeMessage(j_common_ptr cinfo, int level) {
    // libjpeg passes level -1 for warnings and 0 or more for trace messages, so only these two
    // warning codes are acted on. Sending them to error_exit turns them into the same longjmp path
    // as any fatal error.
    const int code = cinfo->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER))
        cinfo->err->error_exit(cinfo);
}

// The calls run in this order: error handler, create, memory cap, source, header, size check,
// start, allocate, scanlines, finish, destroy. Every failure after create destroys the decoder,
// either on the explicit paths or in the setjmp branch.
bool decodeJpeg(const uint8_t* data, size_t size, Image* out, std::string* error) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegDecodeMessage;
    err.text[0] = 0;
    // Nonzero only when jpegErrorExit jumps back. Rows read before the error are discarded and the
    // Image is reset, so the caller never sees a partial picture.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        out->rgb.clear();
        out->width = out->height = 0;
        return fail(error, std::string("bad JPEG data: ") + err.text);
    }
    jpeg_create_decompress(&cinfo);
    // Set right after creation and before the header is read, so every later allocation by libjpeg
    // counts against the cap.
    cinfo.mem->max_memory_to_use = kMaxJpegDecoderMemory;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    // With TRUE, a stream that holds only tables and no picture is a fatal error, reported through
    // the jump.
    jpeg_read_header(&cinfo, TRUE);
    // The frame header's size decides before any decompression work or allocation.
    if (!sizeAcceptable(cinfo.image_width, cinfo.image_height)) {
        // The size is copied before the decoder is destroyed so the message can still name it.
        const JDIMENSION w = cinfo.image_width, h = cinfo.image_height;
        jpeg_destroy_decompress(&cinfo);
        return refuseSize(error, w, h);
    }
    // Asks libjpeg for RGB output. output_components is checked after jpeg_start_decompress
    // because the output layout is only final then.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 3 ||
        !allocateImage(out, cinfo.output_width, cinfo.output_height, error)) {
        jpeg_destroy_decompress(&cinfo);
        if (cinfo.output_components != 3) return fail(error, "unsupported JPEG colour layout");
        return false;
    }
    // Each call decodes one row straight into the Image at output_scanline, which libjpeg
    // advances. Data that ends early raises the warning turned fatal in jpegDecodeMessage.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->pixel(0, int(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// libjpeg collects the compressed bytes in a buffer it allocates through jpeg_mem_dest; they are
// then copied into out. mem is released with std::free on both the error path and the normal path.
bool encodeJpeg(const Image& img, int quality, bool progressive, std::vector<uint8_t>* out,
                std::string* error) {
    jpeg_compress_struct cinfo;
    JpegError err;
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegSilent;
    err.text[0] = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return fail(error, std::string("JPEG encoding failed: ") + err.text);
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = JDIMENSION(img.width);
    cinfo.image_height = JDIMENSION(img.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // A quality outside 1..100 is clamped rather than refused; TRUE forces baseline-compatible
    // quantisation tables.
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    // Must come after jpeg_set_defaults, which sets up the default single-scan layout.
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // JSAMPROW points to non-const samples, hence the cast; the rows are handed to the
        // compressor as its input.
        JSAMPROW row = const_cast<uint8_t*>(img.pixel(0, int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    bool ok = true;
    try {
        // Only a lack of memory can make the copy fail. Either way, libjpeg's buffer is released
        // next.
        out->assign(mem, mem + memSize);
    } catch (const std::bad_alloc&) {
        ok = fail(error, "out of memory for the JPEG data");
    }
    std::free(mem);
    return ok;
}

// ---- PNG (libpng's simplified interface) ----

bool decodePng(const uint8_t* data, size_t size, Image* out, std::string* error) {
    // The simplified interface needs a zeroed png_image with its version set before the first
    // call.
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    // Reads only the header, so width and height are known before any pixel buffer is allocated.
    if (!png_image_begin_read_from_memory(&png, data, size))
        return fail(error, std::string("bad PNG data: ") + png.message);
    // Asks libpng to deliver 8-bit RGB triples, the layout Image stores.
    png.format = PNG_FORMAT_RGB;
    if (!allocateImage(out, png.width, png.height, error)) {
        png_image_free(&png);
        return false;
    }
    // A row stride of 0 means rows packed at width * 3 bytes, top row first. The colormap argument
    // is not needed for RGB output.
    if (!png_image_finish_read(&png, nullptr, out->rgb.data(), 0, nullptr)) {
        std::string msg = png.message;
        png_image_free(&png);
        out->rgb.clear();
        out->width = out->height = 0;
        return fail(error, "bad PNG data: " + msg);
    }
    return true;
}

// Works in two passes. The first call, with a null buffer, only reports the size needed; the
// second writes into out. The final resize trims out to the size actually written.
bool encodePng(const Image& img, std::vector<uint8_t>* out, std::string* error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(img.width);
    png.height = png_uint_32(img.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, img.rgb.data(), 0, nullptr))
        return fail(error, std::string("PNG encoding failed: ") + png.message);
    try {
        out->resize(size);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory for the PNG data");
    }
    if (!png_image_write_to_memory(&png, out->data(), &size, 0, img.rgb.data(), 0, nullptr))
        return fail(error, std::string("PNG encoding failed: ") + png.message);
    out->resize(size);
    return true;
}

// ---- BMP ----

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// BMP stores every number little-endian; these helpers read and write them byte by byte at any
// alignment.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// An 8-bit channel mask: its shift, or -1 when it is not eight contiguous bits.
int maskShift(uint32_t mask) {
    // Tries every shift from 0 to 24: 0x00FF0000 gives 16, 0x0000FF00 gives 8, and 0x00FF00FF
    // gives -1.
    for (int s = 0; s <= 24; ++s)
        if (mask == (0xFFu << s)) return s;
    return -1;
}

// Header layout used: the 14-byte file header holds the pixel data offset at 10. The info header
// starts at 14, with width at +4, height at +8, bits per pixel at +14 and compression at +16.
bool decodeBmp(const uint8_t* data, size_t size, Image* out, std::string* error) {
    if (size < 14 + 40) return fail(error, "bad BMP data: file too short");
    uint32_t dataOffset = le32(data + 10);
    uint32_t headerSize = le32(data + 14);
    // size is at least 54 here, so size - 14 cannot wrap. A header longer than the rest of the
    // file is refused.
    if (headerSize < 40 || headerSize > size - 14)
        return fail(error, "unsupported BMP header (" + std::to_string(headerSize) + " bytes)");
    const uint8_t* h = data + 14;
    int32_t width = int32_t(le32(h + 4));
    int32_t height = int32_t(le32(h + 8));
    uint16_t bits = le16(h + 14);
    uint32_t compression = le32(h + 16);
    if (bits != 24 && bits != 32)
        return fail(error, "unsupported BMP with " + std::to_string(bits) + " bits per pixel");
    // Channel positions in a pixel: red, green, blue byte shifts within a little-endian word.
    int shift[3] = {16, 8, 0};
    // Compression 3 is accepted only for 32 bits. A 24-bit file with compression 3 falls through
    // to the else and is refused.
    if (compression == 3 && bits == 32) {  // BI_BITFIELDS: masks follow a 40-byte header
        const size_t maskAt = 14 + 40;     // V4/V5 headers hold them at the same place
        if (maskAt + 12 > size) return fail(error, "bad BMP data: missing colour masks");
        for (int k = 0; k < 3; ++k) shift[k] = maskShift(le32(data + maskAt + 4 * k));
        if (shift[0] < 0 || shift[1] < 0 || shift[2] < 0)
            return fail(error, "unsupported BMP colour masks");
    } else if (compression != 0) {
        return fail(error, "unsupported compressed BMP");
    }
    // INT32_MIN is refused because its negation does not fit in an int32_t.
    if (width <= 0 || height == 0 || height == INT32_MIN)
        return fail(error,
                    "bad BMP data: size " + std::to_string(width) + "x" + std::to_string(height));
    bool topDown = height < 0;
    uint32_t w = uint32_t(width), hgt = uint32_t(topDown ? -height : height);
    if (!sizeAcceptable(w, hgt)) return refuseSize(error, w, hgt);
    // Rows are padded to a multiple of four bytes: width 3 at 24 bits needs 9 bytes and takes (72
    // + 31) / 32 * 4 = 12.
    uint64_t rowBytes = (uint64_t(w) * bits + 31) / 32 * 4;
    // Written as a subtraction so that no sum can wrap; dataOffset is checked first, so size -
    // dataOffset cannot underflow.
    if (dataOffset > size || rowBytes * hgt > size - dataOffset)
        return fail(error, "bad BMP data: pixel data truncated");
    if (!allocateImage(out, w, hgt, error)) return false;
    size_t bpp = bits / 8;
    for (uint32_t y = 0; y < hgt; ++y) {
        // Bottom-up files store the last picture row first, so output row 0 reads stored row hgt -
        // 1.
        uint32_t srcRow = topDown ? y : hgt - 1 - y;
        const uint8_t* s = data + dataOffset + rowBytes * srcRow;
        uint8_t* d = out->pixel(0, int(y));
        for (uint32_t x = 0; x < w; ++x, s += bpp, d += 3) {
            // A 24-bit pixel is read as a word with a zero top byte, so the default shifts take
            // red from byte 2, green from byte 1 and blue from byte 0.
            uint32_t v = bits == 32 ? le32(s) : uint32_t(s[0] | s[1] << 8 | s[2] << 16);
            d[0] = uint8_t(v >> shift[0]);
            d[1] = uint8_t(v >> shift[1]);
            d[2] = uint8_t(v >> shift[2]);
        }
    }
    return true;
}

// Writes a 54-byte header (a 14-byte file header and a 40-byte uncompressed info header), followed
// by padded rows stored bottom-up.
bool encodeBmp(const Image& img, int bits, std::vector<uint8_t>* out, std::string* error) {
    if (bits != 24 && bits != 32) return fail(error, "BMP needs 24 or 32 bits per pixel");
    uint64_t rowBytes = (uint64_t(img.width) * bits + 31) / 32 * 4;
    uint64_t total = 54 + rowBytes * uint64_t(img.height);
    // The header's file size field is 32 bits, so larger pictures are refused here, before any
    // allocation.
    if (total > 0xFFFFFFFFu) return fail(error, "picture too large for BMP");
    try {
        // Zero-filling leaves row padding, the reserved fields, compression 0, the colour counts
        // and the fourth byte of each 32-bit pixel at zero.
        out->assign(size_t(total), 0);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory for the BMP data");
    }
    uint8_t* p = out->data();
    p[0] = 'B';
    p[1] = 'M';
    put32(p + 2, uint32_t(total));
    put32(p + 10, 54);
    put32(p + 14, 40);
    put32(p + 18, uint32_t(img.width));
    put32(p + 22, uint32_t(img.height));  // positive: rows bottom-up
    put16(p + 26, 1);
    put16(p + 28, uint16_t(bits));
    put32(p + 34, uint32_t(rowBytes * img.height));
    // 2835 pixels per metre.
    put32(p + 38, 2835);  // 72 dpi
    put32(p + 42, 2835);
    size_t bpp = size_t(bits / 8);
    for (int y = 0; y < img.height; ++y) {
        // Picture row y goes to stored row height - 1 - y.
        uint8_t* d = p + 54 + rowBytes * uint64_t(img.height - 1 - y);
        const uint8_t* s = img.pixel(0, y);
        for (int x = 0; x < img.width; ++x, s += 3, d += bpp) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    return true;
}

// The process's umask, read without changing it (umask() would race with other threads).
mode_t currentUmask() {
    // Linux reports the mask in octal on the "Umask:" line. If the file cannot be opened or has no
    // such line, 022 is assumed.
    FILE* f = std::fopen("/proc/self/status", "r");
    mode_t mask = 022;
    if (!f) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Umask:", 6) == 0) {
            mask = mode_t(std::strtoul(line + 6, nullptr, 8));
            break;
        }
    std::fclose(f);
    return mask;
}

}  // namespace

// Only the extension counts, in any case: "a.jpeg" and "A.JPG" are both JPEG, while "a.tif" is
// Unknown.
PictureFormat formatFromName(const std::string& path) {
    std::string ext = lowerExtension(path);
    if (ext == "jpg" || ext == "jpeg") return PictureFormat::Jpeg;
    if (ext == "png") return PictureFormat::Png;
    if (ext == "bmp") return PictureFormat::Bmp;
    return PictureFormat::Unknown;
}

// JPEG starts with FF D8 followed by the next marker's FF, PNG with its eight-byte signature, and
// BMP with the letters BM. Data shorter than a signature is never matched by it.
PictureFormat formatFromSignature(const uint8_t* data, size_t size) {
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return PictureFormat::Jpeg;
    static const uint8_t pngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 8 && std::memcmp(data, pngSig, 8) == 0) return PictureFormat::Png;
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return PictureFormat::Bmp;
    return PictureFormat::Unknown;
}

bool decodePicture(const uint8_t* data, size_t size, Image* out, std::string* error) {
    // The Image is reset before decoding, so a failure below leaves it empty; the content, not the
    // name, picks the decoder.
    if (!out) return fail(error, "no picture to decode into");
    *out = Image{};
    switch (formatFromSignature(data, size)) {
        case PictureFormat::Jpeg:
            return decodeJpeg(data, size, out, error);
        case PictureFormat::Png:
            return decodePng(data, size, out, error);
        case PictureFormat::Bmp:
            return decodeBmp(data, size, out, error);
        default:
            return fail(error, "not a JPEG, PNG or BMP picture");
    }
}

bool encodePicture(const Image& image, PictureFormat format, std::vector<uint8_t>* out,
                   std::string* error, const EncodeOptions& options) {
    if (!out) return fail(error, "no buffer to encode into");
    // The encoders read width * height * 3 bytes from rgb, so a buffer of any other size is
    // refused before any of them runs.
    if (image.empty() || image.rgb.size() != size_t(image.width) * image.height * 3)
        return fail(error, "empty or inconsistent picture");
    switch (format) {
        case PictureFormat::Jpeg:
            return encodeJpeg(image, options.jpegQuality, options.jpegProgressive, out, error);
        case PictureFormat::Png:
            return encodePng(image, out, error);
        case PictureFormat::Bmp:
            return encodeBmp(image, options.bmpBits, out, error);
        default:
            return fail(error, "unknown picture format");
    }
}

// Reads the whole file into memory in 64 KiB chunks, closes it on every path, and only then
// decodes.
bool readPicture(const std::string& path, Image* out, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(error, "cannot open '" + path + "': " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    bool ok = true;
    std::string why;
    try {
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            // Checked before appending, so a file over 1 GiB is refused without holding more than
            // that in memory.
            if (bytes.size() + n > kMaxFileBytes) {
                ok = false;
                why = "file too large";
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        // A zero from fread means either end of file or an error; ferror tells them apart.
        if (ok && std::ferror(f)) {
            ok = false;
            why = std::strerror(errno);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
        why = "out of memory";
    }
    std::fclose(f);
    if (!ok) return fail(error, "cannot read '" + path + "': " + why);
    std::string decodeError;
    if (!decodePicture(bytes.data(), bytes.size(), out, &decodeError))
        return fail(error, "cannot read '" + path + "': " + decodeError);
    return true;
}

// The temporary file sits in the target's folder so that rename replaces the target within one
// filesystem in a single step. "out/pic.png" uses "out/.pic.png.XXXXXX" and "pic.png" uses
// ".pic.png.XXXXXX" in the current folder, with mkstemp replacing the six X.
bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in '/' names no file.
    if (base.empty()) return fail(error, "cannot write '" + path + "': no file name");
    std::string tmp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0) return fail(error, "cannot write '" + path + "': " + std::strerror(errno));
    // mkstemp makes the file private; give it the mode a plain create would.
    fchmod(fd, 0666 & ~currentUmask());
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    int saved = 0;
    // write may write fewer bytes than asked or be interrupted. The loop goes on until every byte
    // is written, retries on EINTR and stops at the first other error.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            saved = errno;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    // fsync comes before rename so the data is on disk before the target name points at it.
    if (!saved && ::fsync(fd) != 0) saved = errno;
    // close is attempted even after an error, but only the first error is reported.
    if (::close(fd) != 0 && !saved) saved = errno;
    if (!saved && std::rename(name.data(), path.c_str()) != 0) saved = errno;
    // On any failure the temporary file is removed, and the target keeps its old content or stays
    // absent.
    if (saved) {
        ::unlink(name.data());
        return fail(error, "cannot write '" + path + "': " + std::strerror(saved));
    }
    return true;
}

bool writePicture(const std::string& path, const Image& image, std::string* error,
                  const EncodeOptions& options) {
    // The format comes from the name, not from the content, and the whole picture is encoded in
    // memory before any file is touched.
    PictureFormat format = formatFromName(path);
    if (format == PictureFormat::Unknown)
        return fail(error,
                    "cannot write '" + path + "': unknown picture type (use .png, .jpg or .bmp)");
    std::vector<uint8_t> bytes;
    std::string why;
    if (!encodePicture(image, format, &bytes, &why, options))
        return fail(error, "cannot write '" + path + "': " + why);
    return writeFileAtomically(path, bytes, error);
}

}  // namespace fishgen
