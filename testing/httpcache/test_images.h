// Pictures made by libvips for the thumbnail tests.
#pragma once

#include <vips/vips.h>

#include <string>

namespace larimo::httpcache::testing {

// Writes a `width` x `height` colour gradient to `path` in the format its suffix names
// (".jpg", ".png", ".gif", ".bmp", ".tif"), whatever the file is called. False on failure.
inline bool WritePicture(const std::string& path, int width, int height,
                         const std::string& format) {
  VIPS_INIT("larimowin-test");
  VipsImage* xyz = nullptr;
  if (vips_xyz(&xyz, width, height, nullptr) != 0) return false;
  VipsImage* bands[3] = {};
  VipsImage* x = nullptr;
  VipsImage* y = nullptr;
  vips_extract_band(xyz, &x, 0, nullptr);
  vips_extract_band(xyz, &y, 1, nullptr);
  vips_linear1(x, &bands[0], 255.0 / width, 0, nullptr);
  vips_linear1(y, &bands[1], 255.0 / height, 0, nullptr);
  vips_linear1(x, &bands[2], 0, 128, nullptr);
  VipsImage* joined = nullptr;
  vips_bandjoin(bands, &joined, 3, nullptr);
  VipsImage* rgb = nullptr;
  vips_cast_uchar(joined, &rgb, nullptr);
  int rc = -1;
  if (format == ".jpg") rc = vips_jpegsave(rgb, path.c_str(), nullptr);
  if (format == ".png") rc = vips_pngsave(rgb, path.c_str(), nullptr);
  if (format == ".gif") rc = vips_gifsave(rgb, path.c_str(), nullptr);
  if (format == ".tif") rc = vips_tiffsave(rgb, path.c_str(), nullptr);
  if (format == ".bmp") rc = vips_magicksave(rgb, path.c_str(), "format", "bmp", nullptr);
  for (VipsImage* i : {xyz, x, y, bands[0], bands[1], bands[2], joined, rgb}) {
    if (i) g_object_unref(i);
  }
  return rc == 0;
}

// Width, height and mean of a JPEG in memory; false when it does not decode as JPEG.
inline bool JpegInfo(const std::string& data, int* width, int* height, double* mean) {
  if (data.size() < 3 || data.compare(0, 3, "\xFF\xD8\xFF") != 0) return false;
  VipsImage* img = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
  if (!img) return false;
  *width = vips_image_get_width(img);
  *height = vips_image_get_height(img);
  int rc = vips_avg(img, mean, nullptr);
  g_object_unref(img);
  return rc == 0;
}

}  // namespace larimo::httpcache::testing
