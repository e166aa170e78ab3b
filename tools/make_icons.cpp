// Draws the app's two icons: a quill over an open book, 8-bit RGBA, antialiased. The window icon
// is two-tone (blue book, amber quill); the tray icon has the same silhouette in one light grey
// that reads on dark panels. The 512 x 512 images are written decoded (.rgba) for the program,
// the tray icon also as the tray entry's PNG file, and the window icon as a PNG in each size
// given (the sizes of the desktop's icon theme), each drawn at its own size rather than scaled
// down.
//
//   yarl-make-icons <outdir> <size>...  ->  window_icon.rgba, tray_icon.rgba, tray_icon.png,
//                                           window_icon_<size>.png for each size
#include <png.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int SIZE = 512;

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb BOOK_COLOUR{0x2f, 0x4a, 0x7a};
constexpr Rgb QUILL_COLOUR{0xd9, 0xa4, 0x41};
constexpr Rgb TRAY_COLOUR{0xe4, 0xe4, 0xe4};

// The quill's axis, from the nib (touching the right page near the spine) to the feather's top.
constexpr double NIB_X = 0.43, NIB_Y = 0.70, TOP_X = 0.84, TOP_Y = 0.08;

// Position along the quill (u: 0 at the nib, 1 at the top) and across it (v, in image units).
void quill_coords(double x, double y, double& u, double& v) {
  const double dx = TOP_X - NIB_X, dy = TOP_Y - NIB_Y;
  const double len = std::hypot(dx, dy);
  u = ((x - NIB_X) * dx + (y - NIB_Y) * dy) / (len * len);
  v = ((x - NIB_X) * -dy + (y - NIB_Y) * dx) / len;
}

// Inside the quill, or within `margin` of it (which cuts the book clear around the quill).
bool in_quill(double x, double y, double margin = 0.0) {
  double u, v;
  quill_coords(x, y, u, v);
  if (u < -margin * 1.5 || u > 1.0 + margin) return false;
  // The nib: a point widening into the barrel.
  if (u < 0.12) return std::abs(v) <= 0.004 + u * 0.12 + margin;
  // The shaft, all the way up.
  if (std::abs(v) <= 0.012 + margin) return true;
  // The vane: a leaf from a quarter of the way up to the top, fuller on one side.
  if (u < 0.26) return false;
  const double t = (u - 0.26) / 0.74;
  const double side = v < 0 ? 0.125 : 0.085;
  const double width = side * std::pow(std::sin(std::numbers::pi * std::pow(t, 0.8)), 0.9);
  if (std::abs(v) > width + margin) return false;
  if (margin > 0) return true;
  // Two notches in the fuller side, cut where the barbs part.
  for (const double notch : {0.45, 0.68}) {
    const double along = (t - notch) + (-v - 0.03) * 0.55;
    if (v < -0.02 && std::abs(along) < 0.012) return false;
  }
  return true;
}

// The open book: two pages rising towards the spine, over a cover that shows below them.
bool in_book(double x, double y) {
  const double from_spine = std::abs(x - 0.5);
  if (from_spine > 0.38) return false;
  const double k = from_spine / 0.38;  // 0 at the spine, 1 at the page edge
  const double top = 0.58 + 0.06 * (1.0 - k * k) - 0.04 * k;
  const double bottom = top + 0.21;
  const bool page = from_spine > 0.012 && y >= top && y <= bottom;
  const bool cover = from_spine <= 0.38 && y >= bottom + 0.018 && y <= bottom + 0.05 &&
                     !(from_spine < 0.012 && y < bottom + 0.03);
  if (!page && !cover) return false;
  return !in_quill(x, y, 0.018);
}

struct Images {
  std::vector<std::uint8_t> window, tray;
};

// Each pixel is the coverage of a square of sample points; small sizes take more of them, so that
// thin strokes keep their weight.
Images draw(int size) {
  const int subsamples = size >= 128 ? 4 : 8;  // per axis
  const int samples = subsamples * subsamples;
  const std::size_t bytes = static_cast<std::size_t>(size) * size * 4;
  Images out{std::vector<std::uint8_t>(bytes), std::vector<std::uint8_t>(bytes)};
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int book = 0, quill = 0;
      for (int sy = 0; sy < subsamples; ++sy) {
        for (int sx = 0; sx < subsamples; ++sx) {
          const double x = (px + (sx + 0.5) / subsamples) / size;
          const double y = (py + (sy + 0.5) / subsamples) / size;
          if (in_quill(x, y))
            ++quill;
          else if (in_book(x, y))
            ++book;
        }
      }
      const int covered = book + quill;
      const std::size_t at = (static_cast<std::size_t>(py) * size + px) * 4;
      const auto alpha = static_cast<std::uint8_t>((covered * 255 + samples / 2) / samples);
      if (covered == 0) continue;  // fully transparent, all zero
      const auto mix = [&](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>((a * book + b * quill + covered / 2) / covered);
      };
      const std::array<std::uint8_t, 4> window{mix(BOOK_COLOUR.r, QUILL_COLOUR.r),
                                               mix(BOOK_COLOUR.g, QUILL_COLOUR.g),
                                               mix(BOOK_COLOUR.b, QUILL_COLOUR.b), alpha};
      const std::array<std::uint8_t, 4> tray{TRAY_COLOUR.r, TRAY_COLOUR.g, TRAY_COLOUR.b, alpha};
      for (int c = 0; c < 4; ++c) {
        out.window[at + c] = window[c];
        out.tray[at + c] = tray[c];
      }
    }
  }
  return out;
}

// A compressed PNG, written by libpng.
bool write_png(const std::string& path, const std::vector<std::uint8_t>& rgba, int size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "yarl-make-icons: cannot write %s: %s\n", path.c_str(), image.message);
    return false;
  }
  return true;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "yarl-make-icons: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    int size = 0;
    const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), size);
    if (error != std::errc() || end != arg.data() + arg.size() || size < 1 || size > SIZE) {
      sizes.clear();
      break;
    }
    sizes.push_back(size);
  }
  if (sizes.empty()) {
    std::fprintf(stderr, "usage: yarl-make-icons <outdir> <size 1 to %d>...\n", SIZE);
    return 2;
  }
  const std::string dir = argv[1];
  const Images images = draw(SIZE);
  bool ok = write_file(dir + "/window_icon.rgba", images.window) &&
            write_file(dir + "/tray_icon.rgba", images.tray) &&
            write_png(dir + "/tray_icon.png", images.tray, SIZE);
  for (const int size : sizes) {
    if (!ok) break;
    const std::vector<std::uint8_t> window = size == SIZE ? images.window : draw(size).window;
    ok = write_png(dir + "/window_icon_" + std::to_string(size) + ".png", window, size);
  }
  return ok ? 0 : 1;
}
