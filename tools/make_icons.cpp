// Draws the app's two icons: a quill over an open book, 512 x 512, 8-bit RGBA, antialiased.
// The window icon is two-tone (blue book, amber quill); the tray icon has the same silhouette in
// one light grey that reads on dark panels. Both are written decoded (.rgba) for the program and
// as PNG files: the tray entry's icon file, and the app icon that the desktop entry names.
//
//   yarl-make-icons <outdir>  ->  window_icon.rgba, window_icon.png, tray_icon.rgba, tray_icon.png
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int SIZE = 512;
constexpr int SUBSAMPLES = 4;  // per axis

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

Images draw() {
  Images out{std::vector<std::uint8_t>(SIZE * SIZE * 4),
             std::vector<std::uint8_t>(SIZE * SIZE * 4)};
  constexpr int SAMPLES = SUBSAMPLES * SUBSAMPLES;
  for (int py = 0; py < SIZE; ++py) {
    for (int px = 0; px < SIZE; ++px) {
      int book = 0, quill = 0;
      for (int sy = 0; sy < SUBSAMPLES; ++sy) {
        for (int sx = 0; sx < SUBSAMPLES; ++sx) {
          const double x = (px + (sx + 0.5) / SUBSAMPLES) / SIZE;
          const double y = (py + (sy + 0.5) / SUBSAMPLES) / SIZE;
          if (in_quill(x, y))
            ++quill;
          else if (in_book(x, y))
            ++book;
        }
      }
      const int covered = book + quill;
      const std::size_t at = (static_cast<std::size_t>(py) * SIZE + px) * 4;
      const auto alpha = static_cast<std::uint8_t>((covered * 255 + SAMPLES / 2) / SAMPLES);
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

// ---- PNG, with stored (uncompressed) deflate blocks -------------------------------------------

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::vector<std::uint8_t>& png, const char (&type)[5],
           const std::vector<std::uint8_t>& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, crc32(png.data() + start, png.size() - start));
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba) {
  // Scanlines, each led by filter type 0 (none).
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < SIZE; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * SIZE * 4, rgba.begin() + (y + 1) * SIZE * 4);
  }
  std::vector<std::uint8_t> z{0x78, 0x01};
  std::uint32_t a = 1, b = 0;  // Adler-32
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(n & 0xff);
    z.push_back(n >> 8);
    z.push_back(~n & 0xff);
    z.push_back((~n >> 8) & 0xff);
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  }
  put32(z, (b << 16) | a);

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, SIZE);
  put32(header, SIZE);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: yarl-make-icons <outdir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Images images = draw();
  const bool ok = write_file(dir + "/window_icon.rgba", images.window) &&
                  write_file(dir + "/window_icon.png", encode_png(images.window)) &&
                  write_file(dir + "/tray_icon.rgba", images.tray) &&
                  write_file(dir + "/tray_icon.png", encode_png(images.tray));
  return ok ? 0 : 1;
}
