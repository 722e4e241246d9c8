#include "http/favicon.h"

#include <boost/beast/http/field.hpp>
#include <cmath>
#include <cstdint>

namespace zorvane::http {
namespace {

constexpr int kSize = 32;

void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A disc shaded from violet-blue to cyan-blue with a white "Z" on it.
struct Pixel {
  std::uint8_t b, g, r, a;
};

Pixel PixelAt(int x, int y) {  // y counts from the top
  const double cx = x + 0.5 - kSize / 2.0;
  const double cy = y + 0.5 - kSize / 2.0;
  const double d = std::sqrt(cx * cx + cy * cy);
  if (d > 15.5) return {0, 0, 0, 0};
  const double t = (x + y) / (2.0 * (kSize - 1));
  Pixel p{static_cast<std::uint8_t>(219 + t * (232 - 219)),
          static_cast<std::uint8_t>(75 + t * (168 - 75)),
          static_cast<std::uint8_t>(91 + t * (0 - 91)), 255};
  if (d > 14.5) p.a = static_cast<std::uint8_t>(255 * (15.5 - d));
  const bool top = y >= 8 && y <= 10 && x >= 9 && x <= 22;
  const bool bottom = y >= 21 && y <= 23 && x >= 9 && x <= 22;
  const int diagonal_x = 22 - (y - 10) * 13 / 11;  // from (22,10) to (9,21)
  const bool diagonal = y > 10 && y < 21 && x >= diagonal_x - 1 && x <= diagonal_x + 1;
  if (top || bottom || diagonal) p = {255, 255, 255, 255};
  return p;
}

std::string MakeIcon() {
  constexpr std::uint32_t kPixelBytes = kSize * kSize * 4;  // 4096
  constexpr std::uint32_t kMaskBytes = kSize * kSize / 8;   // 128: 32 rows of 4 bytes
  constexpr std::uint32_t kImageBytes = 40 + kPixelBytes + kMaskBytes;
  std::string out;
  out.reserve(6 + 16 + kImageBytes);
  // Header: reserved, type 1 (icon), one image.
  PutU16(out, 0);
  PutU16(out, 1);
  PutU16(out, 1);
  // Directory entry: 32 by 32, no palette, reserved, 1 plane, 32 bits, size, offset.
  out.push_back(static_cast<char>(kSize));
  out.push_back(static_cast<char>(kSize));
  out.push_back(0);
  out.push_back(0);
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, kImageBytes);
  PutU32(out, 22);
  // Bitmap header: picture and mask together are twice as high as the icon.
  PutU32(out, 40);
  PutU32(out, kSize);
  PutU32(out, kSize * 2);
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, 0);  // no compression
  PutU32(out, kPixelBytes + kMaskBytes);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 0);
  // Pixels, bottom row first, then the mask (a set bit is transparent).
  std::string mask;
  for (int y = kSize - 1; y >= 0; --y) {
    std::uint32_t bits = 0;
    for (int x = 0; x < kSize; ++x) {
      Pixel p = PixelAt(x, y);
      out.push_back(static_cast<char>(p.b));
      out.push_back(static_cast<char>(p.g));
      out.push_back(static_cast<char>(p.r));
      out.push_back(static_cast<char>(p.a));
      if (p.a == 0) bits |= 0x80000000u >> x;
    }
    for (int i = 3; i >= 0; --i) mask.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  out += mask;
  return out;
}

}  // namespace

Favicon::Favicon() : body_(MakeIcon()) {}

void Favicon::ServeHTTP(ResponseWriter& w, const HttpRequest& /*r*/) const {
  w.result(200);
  w.set(boost::beast::http::field::content_type, "image/x-icon");
  w.body() = body_;
}

}  // namespace zorvane::http
