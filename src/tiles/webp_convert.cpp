/*
 * Turns a PNG or JPEG image into WebP. The input's format picks the decoder, and both decoders
 * deliver the same tightly packed 8-bit rows in Pixels, from which the encoder is then chosen:
 * lossless for PNG, lossy for JPEG. Each decoder checks the image's sides after reading the header
 * and before allocating the pixels. Failures of either library come back as a failed Result.
 */
#include "tiles/webp_convert.h"

#include <png.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>

#include <jpeglib.h>

#include "tiles/importer.h"

namespace orlenta::tiles {
namespace {

// Bounds the memory one image can claim: 8192 x 8192 RGBA pixels take 256 MiB. It also keeps both
// sides within WebP's own limit of 16383 and the stride well inside an int.
constexpr std::uint32_t kMaxSide = 8192;

struct Pixels {
  std::vector<std::uint8_t> Bytes;
  std::uint32_t Width = 0, Height = 0;
  int Channels = 0;  // 3: RGB, 4: RGBA
};

base::Result<Pixels> decodePng(std::span<const std::uint8_t> data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) {
    return base::Fail(std::string("PNG: ") + image.message);
  }
  if (image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return base::Failf("PNG: {} x {} pixels is too large for a tile", image.width, image.height);
  }
  Pixels pixels;
  // A PNG with transparency (an alpha channel or a transparent colour) keeps
  // it; one without needs no alpha plane.
  pixels.Channels = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0 ? 4 : 3;
  // Must be set before PNG_IMAGE_SIZE, which computes from it, and before the read, which converts
  // palette, grey or 16-bit input to it. A 256 x 256 RGBA image needs 262144 bytes.
  image.format = pixels.Channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  pixels.Width = image.width;
  pixels.Height = image.height;
  pixels.Bytes.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, as the encoder's stride of width times channels
  // expects.
  if (png_image_finish_read(&image, nullptr, pixels.Bytes.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return base::Fail("PNG: " + message);
  }
  return pixels;
}

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to decodeJpeg's setjmp.
struct JpegErrors {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr info) {
  // The cast holds because Manager is the first member of JpegErrors, so a pointer to it is also a
  // pointer to the whole; it must stay first.
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->Message);
  std::longjmp(errors->Jump, 1);
}

// Between setjmp and the jump only libjpeg's C frames run, and `pixels`
// lives in the caller's frame, so the jump skips no destructor.
bool decodeJpegInto(std::span<const std::uint8_t> data, Pixels& pixels, JpegErrors& errors) {
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&errors.Manager);
  errors.Manager.error_exit = onJpegError;
  // Set before the first libjpeg call that can fail, as the handler would otherwise jump to an
  // unset buffer. It returns 0 now and 1 after a jump. The zeroed `info` lets the destroy call
  // work even when creation itself failed.
  if (setjmp(errors.Jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  if (info.image_width > kMaxSide || info.image_height > kMaxSide) {
    std::snprintf(errors.Message, sizeof errors.Message, "%u x %u pixels is too large for a tile",
                  info.image_width, info.image_height);
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Must come between reading the header, which sets a default, and starting the decompression. It
  // makes a grey JPEG come out with three channels too, matching the buffer size below; a colour
  // space libjpeg cannot convert to RGB, such as CMYK, ends in onJpegError.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  pixels.Width = info.output_width;
  pixels.Height = info.output_height;
  pixels.Channels = 3;
  pixels.Bytes.resize(std::size_t{pixels.Width} * pixels.Height * 3);
  // jpeg_read_scanlines advances output_scanline itself. At a width of 256, row 2 starts at byte 2
  // * 256 * 3 = 1536.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.Bytes.data() + std::size_t{info.output_scanline} * pixels.Width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

base::Result<Pixels> decodeJpeg(std::span<const std::uint8_t> data) {
  Pixels pixels;
  auto errors = std::make_unique<JpegErrors>();
  if (!decodeJpegInto(data, pixels, *errors)) {
    return base::Fail(std::string("JPEG: ") + errors->Message);
  }
  return pixels;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> ConvertToWebP(std::span<const std::uint8_t> data,
                                                      int quality) {
  const std::string_view format = RasterFormatOf(data);
  if (format.empty()) return base::Fail("不是 PNG 或 JPEG 图像");
  const bool png = format == "PNG";
  auto pixels = png ? decodePng(data) : decodeJpeg(data);
  if (!pixels) return base::WrapError(pixels, "解码图像失败");
  const auto& p = *pixels;
  const int width = static_cast<int>(p.Width), height = static_cast<int>(p.Height);
  const int stride = width * p.Channels;
  std::uint8_t* encoded = nullptr;
  std::size_t size = 0;
  // `quality` matters to JPEG input alone; PNG pixels take the lossless path and ignore it.
  if (png) {
    size = p.Channels == 4 ? WebPEncodeLosslessRGBA(p.Bytes.data(), width, height, stride, &encoded)
                           : WebPEncodeLosslessRGB(p.Bytes.data(), width, height, stride, &encoded);
  } else {
    size =
        WebPEncodeRGB(p.Bytes.data(), width, height, stride, static_cast<float>(quality), &encoded);
  }
  // Owns the encoder's buffer before the size check and the copy, so it is freed on every way out,
  // including a throw from the vector. If the encoder left the pointer null, no deleter runs.
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owned(encoded, &WebPFree);
  if (size == 0) return base::Fail("编码 WebP 失败");
  return std::vector<std::uint8_t>(encoded, encoded + size);
}

}  // namespace orlenta::tiles
