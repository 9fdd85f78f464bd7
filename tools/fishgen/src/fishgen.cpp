/*
 * fishgen.cpp - the synthetic room, the equidistant lens and the perspective view.
 *
 * Principle of operation:
 *  1. Every picture pixel is split into n x n sub-samples; each sub-sample is turned into a
 *     camera-frame direction (through the lens for a fisheye picture, through the
 *     virtual camera for a perspective view).
 *  2. A direction is traced from the camera (at the origin) to the room's box; the face it
 *     hits and the point on it decide the colour (base colour, lines, chequers, markers).
 *  3. The sub-samples are averaged (box filter) and rounded into 8 bits.
 * Rows are independent, so they are spread over threads; results do not depend on the
 * thread count.
 *
 * The virtual camera follows the engine's geometry: output pixel (x, y) looks along the
 * view-plane point (x - Wc + ox, y - Hc + oy, F) with F = zoom * height / 200, turned by
 * tilt about the x axis, then by pan about the y axis, then by rotate about the optical
 * axis; the fisheye radius of a direction is R * theta / (pi/2).
 */
#include "fishgen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <thread>

namespace fishgen {
namespace {

constexpr double kPi = std::numbers::pi;

// Room bounds in the camera frame (y down the picture, z towards the floor).
constexpr double kHalfX = 4.0;
constexpr double kHalfY = 3.0;
constexpr double kFloorZ = 2.5;
constexpr double kCeilingZ = -0.5;

Rgb rgb(double r, double g, double b) { return Rgb{r, g, b}; }

// Distance of v to the nearest multiple of period.
double distToGrid(double v, double period) {
    double m = v - period * std::floor(v / period);
    return std::min(m, period - m);
}

bool chequer(double a, double b, double size) {
    long ia = static_cast<long>(std::floor(a / size));
    long ib = static_cast<long>(std::floor(b / size));
    return ((ia + ib) & 1) != 0;
}

bool inDisc(double a, double b, double ca, double cb, double r) {
    double da = a - ca, db = b - cb;
    return da * da + db * db <= r * r;
}

// Distance from (a, b) to the segment from (a0, b0) to (a1, b1).
double distToSegment(double a, double b, double a0, double b0, double a1, double b1) {
    double ea = a1 - a0, eb = b1 - b0;
    double len2 = ea * ea + eb * eb;
    double t = len2 > 0 ? ((a - a0) * ea + (b - b0) * eb) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    double da = a - (a0 + t * ea), db = b - (b0 + t * eb);
    return std::sqrt(da * da + db * db);
}

Rgb floorColour(const Scene& scene, double x, double y) {
    double turn = 2 * kPi * scene.phase;
    if (inDisc(x, y, 1.5 * std::cos(turn), 1.5 * std::sin(turn), 0.35))
        return rgb(230, 40, 200);  // the moving disc
    if (inDisc(x, y, -2.0, 1.2, 0.3)) return rgb(250, 150, 30);
    if (inDisc(x, y, 2.5, -1.8, 0.25)) return rgb(30, 200, 220);
    return chequer(x, y, 0.5) ? rgb(105, 105, 120) : rgb(225, 222, 210);
}

// East wall (x = +4): light red with vertical dark lines every half unit.
Rgb eastColour(double y, double z) {
    if (inDisc(y, z, -1.0, 1.0, 0.3)) return rgb(200, 30, 30);
    if (distToGrid(y, 0.5) < 0.03) return rgb(90, 40, 40);
    return rgb(235, 150, 140);
}

// West wall (x = -4): blue and white chequerboard.
Rgb westColour(double y, double z) {
    if (inDisc(y, z, 1.0, 0.8, 0.3)) return rgb(20, 120, 40);
    return chequer(y, z, 0.4) ? rgb(150, 180, 235) : rgb(240, 240, 250);
}

// South wall (y = +3): light green with horizontal stripes. No stripe runs along the
// camera's horizon (z = 0): the rim of the fisheye circle stays bright all round, as the
// circle detection expects of a real lens.
Rgb southColour(double x, double z) {
    if (inDisc(x, z, 1.5, 1.5, 0.3)) return rgb(40, 60, 210);
    if (distToGrid(z - 0.2, 0.4) < 0.05) return rgb(50, 110, 50);
    return rgb(160, 220, 150);
}

// North wall (y = -3): light yellow with a unit grid and a clock whose hand turns with phase.
Rgb northColour(const Scene& scene, double x, double z) {
    constexpr double cx = 0.0, cz = 1.2;
    if (inDisc(x, z, cx, cz, 0.6)) {
        double turn = 2 * kPi * scene.phase;
        if (distToSegment(x, z, cx, cz, cx + 0.5 * std::sin(turn), cz - 0.5 * std::cos(turn)) <
            0.05)
            return rgb(30, 30, 30);
        return rgb(250, 250, 250);
    }
    if (distToGrid(x, 1.0) < 0.04 || distToGrid(z - 0.5, 1.0) < 0.04) return rgb(120, 100, 40);
    return rgb(240, 225, 140);
}

Rgb ceilingColour(double x, double y) {
    return chequer(x, y, 1.0) ? rgb(190, 190, 190) : rgb(215, 215, 215);
}

int clampThreads(int threads, int rows) {
    if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(threads, 1, std::max(1, std::min(rows, 64)));
}

// Runs rowFn(y) for every row, rows spread over threads. Rows of a thread that cannot be
// started are done by the calling thread, so the result never depends on the threads.
template <class RowFn>
void forEachRow(int rows, int threads, const RowFn& rowFn) {
    const int n = clampThreads(threads, rows);
    auto slice = [&](int t) {
        for (int y = t; y < rows; y += n) rowFn(y);
    };
    std::vector<std::thread> pool;
    int started = 1;  // slice 0 is the calling thread's
    try {
        pool.reserve(static_cast<size_t>(n));
        for (; started < n; ++started) pool.emplace_back(slice, started);
    } catch (...) {
    }
    slice(0);
    for (int t = started; t < n; ++t) slice(t);
    for (auto& th : pool) th.join();
}

uint8_t toByte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

bool validSize(int w, int h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }

bool allocate(Image* img, int w, int h) {
    try {
        img->rgb.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0);
    } catch (const std::bad_alloc&) {
        img->rgb.clear();
        return false;
    }
    img->width = w;
    img->height = h;
    return true;
}

// Renders a picture whose sub-sample (px, py) is coloured by sample(px, py, Rgb*), which
// returns false for black.
template <class SampleFn>
Image render(int w, int h, int supersample, int threads, const SampleFn& sample) {
    Image img;
    if (!validSize(w, h) || !allocate(&img, w, h)) return Image{};
    int n = std::clamp(supersample, 1, 16);
    double inv = 1.0 / (n * n);
    forEachRow(h, threads, [&](int y) {
        uint8_t* out = img.pixel(0, y);
        for (int x = 0; x < w; ++x) {
            double r = 0, g = 0, b = 0;
            for (int sj = 0; sj < n; ++sj) {
                double py = y + (sj + 0.5) / n - 0.5;
                for (int si = 0; si < n; ++si) {
                    double px = x + (si + 0.5) / n - 0.5;
                    Rgb c;
                    if (sample(px, py, &c)) {
                        r += c.r;
                        g += c.g;
                        b += c.b;
                    }
                }
            }
            out[3 * x + 0] = toByte(r * inv);
            out[3 * x + 1] = toByte(g * inv);
            out[3 * x + 2] = toByte(b * inv);
        }
    });
    return img;
}

double radians(double degrees) { return degrees * (kPi / 180.0); }

}  // namespace

void Image::toBGRX(uint8_t* dst, size_t strideBytes) const {
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = pixel(0, y);
        uint8_t* d = dst + strideBytes * static_cast<size_t>(y);
        for (int x = 0; x < width; ++x) {
            d[4 * x + 0] = s[3 * x + 2];
            d[4 * x + 1] = s[3 * x + 1];
            d[4 * x + 2] = s[3 * x + 0];
            d[4 * x + 3] = 0;
        }
    }
}

Rgb sceneColour(const Scene& scene, const Vec3& d) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    double tx = d.x > 0 ? kHalfX / d.x : d.x < 0 ? -kHalfX / d.x : inf;
    double ty = d.y > 0 ? kHalfY / d.y : d.y < 0 ? -kHalfY / d.y : inf;
    double tz = d.z > 0 ? kFloorZ / d.z : d.z < 0 ? kCeilingZ / d.z : inf;
    double x, y, z;
    if (tz <= tx && tz <= ty) {
        if (tz == inf) return Rgb{};
        x = tz * d.x;
        y = tz * d.y;
        return d.z > 0 ? floorColour(scene, x, y) : ceilingColour(x, y);
    }
    if (tx <= ty) {
        y = tx * d.y;
        z = tx * d.z;
        return d.x > 0 ? eastColour(y, z) : westColour(y, z);
    }
    x = ty * d.x;
    z = ty * d.z;
    return d.y > 0 ? southColour(x, z) : northColour(scene, x, z);
}

bool lensProject(const FisheyeLens& lens, const Vec3& d, double* px, double* py) {
    double rho = std::sqrt(d.x * d.x + d.y * d.y);
    if (rho == 0 && d.z <= 0) return false;
    double theta = std::atan2(rho, d.z);
    if (theta > kPi / 2) return false;
    if (rho == 0) {
        *px = lens.centerX;
        *py = lens.centerY;
        return true;
    }
    double r = lens.radius * theta / (kPi / 2);
    *px = lens.centerX + r * d.x / rho;
    *py = lens.centerY + r * d.y / rho;
    return true;
}

bool lensUnproject(const FisheyeLens& lens, double px, double py, Vec3* dir) {
    if (!(lens.radius > 0)) return false;
    double dx = px - lens.centerX, dy = py - lens.centerY;
    double r = std::sqrt(dx * dx + dy * dy);
    double theta = r / lens.radius * (kPi / 2);
    // The rim itself belongs to the picture; allow for rounding in r / radius.
    if (theta > kPi / 2 * (1 + 1e-12)) return false;
    theta = std::min(theta, kPi / 2);
    if (r == 0) {
        *dir = Vec3{0, 0, 1};
        return true;
    }
    double s = std::sin(theta) / r;
    *dir = Vec3{dx * s, dy * s, std::cos(theta)};
    return true;
}

Image renderFisheye(const Scene& scene, const FisheyeShot& shot) {
    const FisheyeLens lens = shot.lens;
    return render(shot.width, shot.height, shot.supersample, shot.threads,
                  [&](double px, double py, Rgb* c) {
                      Vec3 d;
                      if (!lensUnproject(lens, px, py, &d)) return false;
                      *c = sceneColour(scene, d);
                      return true;
                  });
}

Vec3 viewRay(const ViewParams& v, double x, double y) {
    // The view-plane point, F pixels in front of the camera.
    double wc = v.width / 2, hc = v.height / 2;
    double X = x - wc + v.offsetX;
    double Y = y - hc + v.offsetY;
    double Z = v.zoom * v.height / 200.0;
    // Tilt about the x axis: positive tilt looks towards the top of the fisheye picture.
    double ct = std::cos(radians(v.tilt)), st = std::sin(radians(v.tilt));
    double Y1 = ct * Y - st * Z;
    double Z1 = st * Y + ct * Z;
    // Pan about the y axis: positive pan looks towards the right of the fisheye picture.
    double cp = std::cos(radians(v.pan)), sp = std::sin(radians(v.pan));
    double X2 = sp * Z1 + cp * X;
    double Z2 = cp * Z1 - sp * X;
    // Rotate about the optical axis.
    double cr = std::cos(radians(v.rotate)), sr = std::sin(radians(v.rotate));
    return Vec3{cr * X2 - sr * Y1, sr * X2 + cr * Y1, Z2};
}

Image renderView(const Scene& scene, const ViewParams& view) {
    if (!(view.zoom > 0)) return Image{};
    const int w = view.width, h = view.height;
    return render(w, h, view.supersample, view.threads, [&](double px, double py, Rgb* c) {
        // Upside down: output pixel (x, y) shows what (w-1-x, h-1-y) shows upright.
        if (view.upsideDown) {
            px = (w - 1) - px;
            py = (h - 1) - py;
        }
        Vec3 d = viewRay(view, px, py);
        if (view.hemisphereOnly && d.z <= 0) return false;
        *c = sceneColour(scene, d);
        return true;
    });
}

double psnr(const Image& a, const Image& b, const std::vector<uint8_t>* mask) {
    if (a.width != b.width || a.height != b.height || a.empty() || b.empty()) return -1;
    size_t pixels = static_cast<size_t>(a.width) * a.height;
    if (mask && mask->size() != pixels) return -1;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < pixels; ++i) {
        if (mask && !(*mask)[i]) continue;
        for (int k = 0; k < 3; ++k) {
            double d = double(a.rgb[3 * i + k]) - double(b.rgb[3 * i + k]);
            sum += d * d;
        }
        count += 3;
    }
    if (count == 0) return -1;
    if (sum == 0) return std::numeric_limits<double>::infinity();
    double mse = sum / count;
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace fishgen
